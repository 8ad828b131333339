/*
 * A pull-style JSON reader over a text held by the Reader. The caller asks peek for the kind of
 * the next value and takes it with the matching method, or walks a container: begin_array or
 * begin_object, then next_element or next_key before each member until they report the end. A
 * stack of levels records, for each open container, whether it is an object and whether a member
 * has been read; this is how commas are required between members and trailing commas refused. The
 * typed readers check the kind first; on a mismatch they consume the wrong value to name it in the
 * error.
 */
#include "util/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/text.h"

namespace zuvant::json {

namespace {

// Only JSON's four white-space characters; a form feed or vertical tab is not skipped and fails as
// an unexpected character.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Any fraction or exponent makes a lexeme floating point, so "1e3" and "2.0" are not integers
// here.
bool is_integer_lexeme(std::string_view n) {
  return n.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

Error Reader::error_at(size_t pos, std::string_view message) const {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(column)};
}

void Reader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Decides by the first character alone and consumes nothing. So "nul" is still reported as Null,
// and the failure comes from null() when it is read.
Result<Kind> Reader::peek() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Boolean;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::Number;
      return std::unexpected(error("expected value"));
  }
}

Result<void> Reader::null() {
  skip_space();
  if (text_.substr(pos_, 4) != "null") return std::unexpected(error("expected value"));
  pos_ += 4;
  return {};
}

Result<bool> Reader::boolean() {
  skip_space();
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return std::unexpected(error("expected value"));
}

// Scans the JSON number grammar and returns the lexeme as a view into the text, without converting
// it. The at helper yields '\0' past the end, so every scan stops there without a bounds check of
// its own.
Result<std::string_view> Reader::number() {
  skip_space();
  const size_t start = pos_;
  const auto at = [&](size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  size_t i = pos_;
  if (at(i) == '-') ++i;
  // A leading zero ends the integer part. "012" yields "0" and leaves "12" for the caller, which
  // then meets an unexpected character.
  if (at(i) == '0') {
    ++i;
  } else if (is_digit(at(i))) {
    while (is_digit(at(i))) ++i;
  } else {
    return std::unexpected(error_at(i, "invalid number"));
  }
  if (at(i) == '.') {
    ++i;
    if (!is_digit(at(i))) return std::unexpected(error_at(i, "invalid number"));
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!is_digit(at(i))) return std::unexpected(error_at(i, "invalid number"));
    while (is_digit(at(i))) ++i;
  }
  // pos_ moves only on success. A failed number leaves the reader where the value began, and the
  // error names the offending byte.
  pos_ = i;
  return text_.substr(start, i - start);
}

// Decodes a quoted string, taking the escapes apart. Unescaped bytes, UTF-8 included, are copied
// in runs rather than one at a time.
Result<std::string> Reader::string() {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return std::unexpected(error("expected a string"));
  }
  ++pos_;
  std::string out;
  // run marks where the current stretch of unescaped bytes began. It is flushed into out at the
  // closing quote or at a backslash.
  size_t run = pos_;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      return out;
    }
    // JSON requires control characters inside a string to be escaped, so a raw one, such as a tab,
    // ends the read.
    if (c < 0x20) {
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      size_t i = pos_;
      const size_t before = i;
      const char32_t cp = decode_utf8(text_, i);
      // A decoded U+FFFD counts as invalid UTF-8 unless the text literally holds that character's
      // three-byte encoding. The bytes themselves stay in the run and are copied unchanged.
      if (cp == 0xFFFD && text_.substr(before, 3) != "\xEF\xBF\xBD") {
        return std::unexpected(error("invalid UTF-8 in string"));
      }
      pos_ = i;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // The pending run must be flushed before the escape's character, or output order would break.
    out.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      // hex4 advances past the four digits only when all four are hex. A short or bad escape
      // returns -1 without moving.
      case 'u': {
        const auto hex4 = [&]() -> int {
          if (pos_ + 4 > text_.size()) return -1;
          int v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(text_[pos_ + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          pos_ += 4;
          return v;
        };
        const int first = hex4();
        if (first < 0) return std::unexpected(error("invalid escape"));
        char32_t cp = static_cast<char32_t>(first);
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error("lone trailing surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          const int second = hex4();
          if (second < 0) return std::unexpected(error("invalid escape"));
          if (second < 0xDC00 || second > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(second) - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
    run = pos_;
  }
}

Result<void> Reader::enter(char open) {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != open) {
    return std::unexpected(error(open == '[' ? "expected `[`" : "expected `{`"));
  }
  // The depth check comes before the bracket is consumed, so at kMaxDepth nothing more is read.
  // This limit is all that bounds nesting in skip.
  if (levels_.size() >= static_cast<size_t>(kMaxDepth)) {
    return std::unexpected(error("recursion limit exceeded"));
  }
  ++pos_;
  levels_.push_back(Level{open == '{', false});
  return {};
}

Result<void> Reader::begin_array() {
  return enter('[');
}
Result<void> Reader::begin_object() {
  return enter('{');
}

// Called before each element. It returns false once ']' is consumed and the level popped; "[]"
// gives false on the first call.
Result<bool> Reader::next_element() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    levels_.pop_back();
    return false;
  }
  // Only after a first element is a comma required, and a ']' straight after that comma is refused
  // as a trailing comma.
  if (levels_.back().started) {
    if (text_[pos_] != ',') return std::unexpected(error("expected `,` or `]`"));
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      return std::unexpected(error("trailing comma"));
    }
  }
  levels_.back().started = true;
  return true;
}

// Returns the next key with its colon consumed, leaving the value for the caller. After '}' it
// returns an empty optional and pops the level.
Result<std::optional<std::string>> Reader::next_key() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] == '}') {
    ++pos_;
    levels_.pop_back();
    return std::optional<std::string>{};
  }
  if (levels_.back().started) {
    if (text_[pos_] != ',') return std::unexpected(error("expected `,` or `}`"));
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      return std::unexpected(error("trailing comma"));
    }
  }
  levels_.back().started = true;
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return std::unexpected(error("key must be a string"));
  }
  auto key = string();
  if (!key) return std::unexpected(key.error());
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') return std::unexpected(error("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

// Consumes one whole value of any kind and returns its raw text. For example, "[1,{}]" comes back
// as written, with the level stack as it was before. It must be called where a value begins.
Result<std::string_view> Reader::skip() {
  skip_space();
  const size_t start = pos_;
  const size_t depth = levels_.size();
  // Iterative, so that the depth limit rather than the call stack bounds nesting.
  for (;;) {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    Result<void> step;
    switch (*kind) {
      case Kind::Null:
        step = null();
        break;
      case Kind::Boolean:
        if (auto b = boolean(); !b) step = std::unexpected(b.error());
        break;
      case Kind::Number:
        if (auto n = number(); !n) step = std::unexpected(n.error());
        break;
      case Kind::String:
        if (auto s = string(); !s) step = std::unexpected(s.error());
        break;
      case Kind::Array:
        step = begin_array();
        break;
      case Kind::Object:
        step = begin_object();
        break;
    }
    if (!step) return std::unexpected(step.error());
    // Move to the next value to skip, closing containers that have ended.
    for (;;) {
      // Only once every container opened here has closed is the value complete. A scalar at the
      // start returns on the first pass.
      if (levels_.size() == depth) return text_.substr(start, pos_ - start);
      if (levels_.back().object) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (*key) break;
      } else {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (*more) break;
      }
    }
  }
}

// After the top-level value only white space may follow; anything else is an error.
Result<void> Reader::finish() {
  skip_space();
  if (pos_ != text_.size()) return std::unexpected(error("trailing characters"));
  return {};
}

// Reads past the offending value so the message can name it. 1.5 read where a string is wanted
// gives "invalid type: floating point `1.5`, expected a string". Arrays and objects are skipped
// whole and named "sequence" and "map".
Error invalid_type(Reader& r, std::string_view expected) {
  auto kind = r.peek();
  if (!kind) return kind.error();
  std::string what;
  switch (*kind) {
    case Kind::Null:
      (void)r.null();
      what = "null";
      break;
    case Kind::Boolean: {
      auto b = r.boolean();
      what = std::string("boolean `") + (b && *b ? "true" : "false") + "`";
      break;
    }
    case Kind::Number: {
      auto n = r.number();
      if (!n) return n.error();
      what = (is_integer_lexeme(*n) ? "integer `" : "floating point `") + std::string(*n) + "`";
      break;
    }
    case Kind::String: {
      auto s = r.string();
      if (!s) return s.error();
      what = "string " + std::string(1, '"') + *s + '"';
      break;
    }
    case Kind::Array:
    case Kind::Object: {
      auto s = r.skip();
      if (!s) return s.error();
      what = *kind == Kind::Array ? "sequence" : "map";
      break;
    }
  }
  return r.error("invalid type: " + what + ", expected " + std::string(expected));
}

Result<std::string> read_text(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::String) return std::unexpected(invalid_type(r, "a string"));
  return r.string();
}

Result<bool> read_bool(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Boolean) return std::unexpected(invalid_type(r, "a boolean"));
  return r.boolean();
}

namespace {

// Accepts only integer lexemes of at most max. A fraction or exponent is an invalid type, while a
// minus sign, even in "-0", or a value that overflows is an invalid value.
Result<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view type) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(invalid_type(r, type));
  auto n = r.number();
  if (!n) return std::unexpected(n.error());
  const std::string expected(type);
  if (!is_integer_lexeme(*n)) {
    return std::unexpected(
        r.error("invalid type: floating point `" + std::string(*n) + "`, expected " + expected));
  }
  uint64_t v = 0;
  const auto res = std::from_chars(n->data(), n->data() + n->size(), v);
  // For read_u32, 4294967296 passes from_chars but exceeds max, so it is refused here, never
  // truncated.
  if ((*n)[0] == '-' || res.ec != std::errc() || v > max) {
    return std::unexpected(
        r.error("invalid value: integer `" + std::string(*n) + "`, expected " + expected));
  }
  return v;
}

}  // namespace

Result<uint64_t> read_u64(Reader& r) {
  return read_unsigned(r, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<uint32_t> read_u32(Reader& r) {
  auto v = read_unsigned(r, std::numeric_limits<uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

// Integers become int64 when negative and uint64 otherwise. Anything else goes to read_f64,
// including 18446744073709551616, which fits neither.
Result<Number> read_number(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(invalid_type(r, "a number"));
  // The integer attempt reads from a copy. Only a successful conversion moves r, so read_f64 can
  // read the same lexeme again.
  Reader probe = r;
  auto lexeme = probe.number();
  if (!lexeme) return std::unexpected(lexeme.error());
  if (lexeme->find_first_of(".eE") == std::string_view::npos) {
    const char* first = lexeme->data();
    const char* last = first + lexeme->size();
    if ((*lexeme)[0] == '-') {
      int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        r = probe;
        return Number(v);
      }
    } else {
      uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        r = probe;
        return Number(v);
      }
    }
  }
  auto d = read_f64(r);
  if (!d) return std::unexpected(d.error());
  return Number(*d);
}

Result<double> read_f64(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(invalid_type(r, "f64"));
  auto n = r.number();
  if (!n) return std::unexpected(n.error());
  double v = 0;
  const auto res = std::from_chars(n->data(), n->data() + n->size(), v);
  // from_chars reports overflow and underflow alike, so the decimal exponent of the first
  // significant digit decides between them. "1e400" gives 400, which overflows and fails.
  // "0.0001e-320" gives -320 - 4 = -324 and reads as zero with the lexeme's sign.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude: underflow reads as zero.
    std::string_view digits = *n;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    const size_t e = digits.find_first_of("eE");
    long long exp10 = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = digits.substr(e + 1);
      const bool neg_exp = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      // Capping at a billion keeps a long run of exponent digits from overflowing exp10. Any value
      // that large still means overflow.
      for (char c : ex) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1'000'000'000);
      if (neg_exp) exp10 = -exp10;
      digits = digits.substr(0, e);
    }
    const size_t dot = digits.find('.');
    const std::string_view int_part = digits.substr(0, dot);
    size_t lead = int_part.find_first_not_of('0');
    if (lead != std::string_view::npos) {
      exp10 += static_cast<long long>(int_part.size() - lead) - 1;
    } else {
      // No integer digits: count the zeros after the point.
      const std::string_view frac = dot == std::string_view::npos ? "" : digits.substr(dot + 1);
      const size_t nz = frac.find_first_not_of('0');
      exp10 -= static_cast<long long>(nz == std::string_view::npos ? 0 : nz) + 1;
    }
    // Only a positive exponent of the leading digit is out of range; anything at or below zero
    // underflowed.
    if (exp10 > 0) return std::unexpected(r.error("number out of range"));
    return negative ? -0.0 : 0.0;
  }
  if (res.ec != std::errc()) return std::unexpected(r.error("invalid number"));
  return v;
}

Result<std::vector<std::string>> read_text_list(Reader& r) {
  return read_list<std::string>(r, read_text);
}

// A struct may come as an object of named fields or as an array of fields in order. The kind is
// returned so the caller knows which of the two it has entered.
Result<Kind> RecordReader::start(Reader& r) const {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Object) {
    if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  } else if (*kind == Kind::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  } else {
    return std::unexpected(invalid_type(r, "struct " + std::string(name_)));
  }
  return *kind;
}

Error RecordReader::length_error(Reader& r, size_t length) const {
  return r.error("invalid length " + std::to_string(length) + ", expected struct " +
                 std::string(name_) + " with " + std::to_string(count_) + " elements");
}

// Must be called at an element, just after next_element returned true. It skips that element and
// the rest up to ']', and returns seen plus their count. For example, seen 2 with "3, 4]" left
// gives 4, the real length for length_error.
Result<size_t> RecordReader::count_rest(Reader& r, size_t seen) {
  for (;;) {
    if (auto s = r.skip(); !s) return std::unexpected(s.error());
    ++seen;
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return seen;
  }
}

}  // namespace zuvant::json
