// Strict JSON reading (RFC 8259) as a pull reader: records read their own fields straight from
// the text, unknown values are skipped without building anything, and memory stays bounded by
// the nesting depth. Errors carry a description and the line and column where they arose.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuvant::json {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Kind { Null, Boolean, Number, String, Array, Object };

class Reader {
 public:
  // Containers may nest this deep; one level more is refused as bad input.
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}
  explicit Reader(const char* text) : text_(text) {}
  // The reader keeps a view of the text: a temporary string would leave it dangling.
  explicit Reader(std::string&&) = delete;

  // Kind of the next value (after white space); an error when no value can start here.
  Result<Kind> peek();

  Result<void> null();
  Result<bool> boolean();
  // The number's text, checked against the JSON grammar.
  Result<std::string_view> number();
  Result<std::string> string();

  // Containers: after begin_array, call next_element before each element; it returns false once
  // the closing bracket has been consumed. Likewise next_key for objects (key and colon consumed).
  Result<void> begin_array();
  Result<bool> next_element();
  Result<void> begin_object();
  Result<std::optional<std::string>> next_key();

  // Skips one value of any kind and returns its raw text.
  Result<std::string_view> skip();
  // Succeeds when only white space is left.
  Result<void> finish();

  // An error at the current position.
  Error error(std::string_view message) const { return error_at(pos_, message); }
  Error error_at(size_t pos, std::string_view message) const;

 private:
  void skip_space();
  Result<void> enter(char open);

  std::string_view text_;
  size_t pos_ = 0;
  struct Level {
    bool object;   // '{' rather than '['
    bool started;  // an element or member has been read
  };
  std::vector<Level> levels_;  // one per open container
};

// Typed reads. Each refuses null and every other JSON type than its own.
Result<std::string> read_text(Reader& r);
Result<bool> read_bool(Reader& r);
// Digits only: no sign, fraction or exponent.
Result<uint64_t> read_u64(Reader& r);
Result<uint32_t> read_u32(Reader& r);
// Any JSON number, as a 64-bit real.
Result<double> read_f64(Reader& r);
// A JSON number as the program keeps it: an integer form (no fraction or exponent) that fits 64
// bits stays an integer (signed when negative), everything else is a 64-bit real.
using Number = std::variant<int64_t, uint64_t, double>;
Result<Number> read_number(Reader& r);
Result<std::vector<std::string>> read_text_list(Reader& r);

// "invalid type: <what the next value is>, expected <expected>"; consumes that value.
Error invalid_type(Reader& r, std::string_view expected);

// A JSON array whose elements `read_one` reads.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(Reader& r, ReadOne&& read_one) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Array) return std::unexpected(invalid_type(r, "a sequence"));
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  std::vector<T> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto v = read_one(r);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

// Records in object form or array form. The fields are listed in declaration order; `out` holds
// the defaults on entry. Object form: unknown keys are skipped, a repeated known key or a missing
// required key refuses the record. Array form: values in declaration order; the array may stop
// after the last required field and may not run past the last field.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  Result<void> (*read)(Reader&, T&);
};

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Record = C;
};

// A field reader that stores what `Read` returns in `Member`, for tables of Field.
template <auto Member, auto Read>
Result<void> read_into(Reader& r, typename MemberOf<decltype(Member)>::Record& out) {
  auto v = Read(r);
  if (!v) return std::unexpected(v.error());
  out.*Member = std::move(*v);
  return {};
}

// Shared by every record: the parts that do not depend on the record's type.
class RecordReader {
 public:
  RecordReader(std::string_view name, const std::string_view* keys, const bool* required,
               size_t count)
      : name_(name), keys_(keys), required_(required), count_(count) {}

  // Calls read_field(index) for each field present, in input order.
  template <class ReadField>
  Result<void> read(Reader& r, ReadField&& read_field) const;

 private:
  Result<Kind> start(Reader& r) const;
  Error length_error(Reader& r, size_t length) const;
  // Skips the element at hand and the rest of the array; the array's full length.
  static Result<size_t> count_rest(Reader& r, size_t seen);
  std::string_view name_;
  const std::string_view* keys_;
  const bool* required_;
  size_t count_;
};

template <class T, size_t N>
Result<void> read_record(Reader& r, T& out, std::string_view name,
                         const std::array<Field<T>, N>& fields) {
  std::array<std::string_view, N> keys;
  std::array<bool, N> required;
  for (size_t i = 0; i < N; ++i) {
    keys[i] = fields[i].key;
    required[i] = fields[i].required;
  }
  const RecordReader rec(name, keys.data(), required.data(), N);
  return rec.read(r, [&](size_t i) { return fields[i].read(r, out); });
}

template <class ReadField>
Result<void> RecordReader::read(Reader& r, ReadField&& read_field) const {
  auto kind = start(r);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Object) {
    std::array<bool, 64> seen{};  // records have far fewer fields than this
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      size_t i = 0;
      while (i < count_ && keys_[i] != **key) ++i;
      if (i == count_) {
        if (auto s = r.skip(); !s) return std::unexpected(s.error());
        continue;
      }
      if (seen[i]) return std::unexpected(r.error("duplicate field `" + **key + "`"));
      seen[i] = true;
      if (auto f = read_field(i); !f) return f;
    }
    for (size_t i = 0; i < count_; ++i) {
      if (required_[i] && !seen[i]) {
        return std::unexpected(r.error("missing field `" + std::string(keys_[i]) + "`"));
      }
    }
    return {};
  }
  size_t i = 0;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (i == count_) {
      auto total = count_rest(r, i);
      if (!total) return std::unexpected(total.error());
      return std::unexpected(length_error(r, *total));
    }
    if (auto f = read_field(i); !f) return f;
    ++i;
  }
  for (size_t k = i; k < count_; ++k) {
    if (required_[k]) return std::unexpected(length_error(r, i));
  }
  return {};
}

// One record of type T, read by its field table.
template <class T, size_t N>
Result<T> read_record(Reader& r, std::string_view name, const std::array<Field<T>, N>& fields) {
  T out;
  if (auto res = read_record(r, out, name, fields); !res) return std::unexpected(res.error());
  return out;
}

// Parses a whole text as one record: leading and trailing white space only.
template <class T, class ReadOne>
Result<T> read_whole(std::string_view text, ReadOne&& read_one) {
  Reader r(text);
  auto v = read_one(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

}  // namespace zuvant::json
