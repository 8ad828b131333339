/*
 * Turns values into JSON text appended to a caller's string: strings are escaped after ill-formed
 * UTF-8 has been replaced, reals go through a shortest scientific form that is then rewritten as a
 * plain decimal or an exponent form, and integers are written as their digits. Writer builds on
 * these helpers and keeps per-container state: has_items_ holds one flag per open container so
 * before_value knows whether a comma is due, and after_key_ marks that a key was just written so
 * its value gets no comma or line break. Callers must pair each begin with its end and write a key
 * before each object member.
 */
#include "util/json_write.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "util/text.h"

namespace zuvant::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_valid(std::string& out, std::string_view s) {
  // Bytes that need no escape are copied a whole run at a time. Example: a"b appends "a" when i
  // reaches the quote, writes \" and sets run to 2, and the final append copies "b".
  size_t run = 0;  // start of the current run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass through unchanged, since the string is valid UTF-8 by the time it
    // gets here.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
}

// Shared by both widths: `lo`..`hi` is the range of decimal exponents written without an exponent.
template <class F>
void append_real_at_width(std::string& out, F v, int lo, int hi) {
  // JSON has no NaN or infinity, so those are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero is handled here rather than through to_chars, and negative zero keeps its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as exactly v at
  // the width of F. Example: 1234.5 gives 1.2345e+03.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t pos = 0;
  const bool negative = sci[0] == '-';
  if (negative) ++pos;
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  const char* first = sci.data() + e_pos + 1;
  if (*first == '+') ++first;
  // The '+' is skipped first because from_chars does not accept a leading plus sign on integers.
  std::from_chars(first, sci.data() + sci.size(), exp);

  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  // Example with digits "12" (n = 2): exp -3 gives 0.0012, two zeros from -exp-1; exp 3 gives
  // 1200.0, since n <= exp+1 pads two zeros and adds .0; with digits "12345" and exp 3 the point
  // splits them as 1234.5.
  if (exp >= lo && exp <= hi) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1));
    }
    return;
  }
  // Outside the range, one digit leads and the exponent always carries its sign, unpadded: 1e16
  // becomes 1e+16 and 1.5e-7 stays 1.5e-7.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  append_uint(out, static_cast<uint64_t>(exp < 0 ? -exp : exp));
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  if (is_valid_utf8(s)) {
    append_escaped_valid(out, s);
  } else {
    append_escaped_valid(out, lossy_utf8(s));
  }
  out += '"';
}

void append_real(std::string& out, double v) {
  append_real_at_width(out, v, -5, 15);
}
void append_real(std::string& out, float v) {
  append_real_at_width(out, v, -6, 12);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_number(std::string& out, const Number& n) {
  if (const auto* i = std::get_if<int64_t>(&n)) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else if (const auto* u = std::get_if<uint64_t>(&n)) {
    append_uint(out, *u);
  } else {
    append_real(out, std::get<double>(n));
  }
}

// Indents by the number of open containers. close pops its entry first, so the closing bracket
// lines up with the line holding its opening bracket.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

// A value right after a key stays on the key's line. At top level nothing is written. Inside a
// container a comma is written only if an item came before.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

// An empty container gets no line break, so it stays [] or {} in both styles.
void Writer::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && style_ == Style::Pretty) newline_indent();
  out_ += bracket;
}

// The key counts as the member for comma and line-break purposes; after_key_ then stops the value
// from adding another.
void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::uint(uint64_t v) {
  before_value();
  append_uint(out_, v);
}

void Writer::real(double v) {
  before_value();
  append_real(out_, v);
}

void Writer::real(float v) {
  before_value();
  append_real(out_, v);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace zuvant::json
