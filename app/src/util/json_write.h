// JSON output in the program's exact forms: compact or pretty (2-space indent), minimal string
// escapes, shortest round-trip reals that always carry a fraction or an exponent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_read.h"

namespace zuvant::json {

// A JSON string: only '"', '\\' and bytes below 0x20 are escaped. Ill-formed UTF-8 is written
// with U+FFFD in its place, so the output always reads back.
void append_string(std::string& out, std::string_view s);

// The shortest decimal digits that read back as exactly `v` at its own width; plain decimals for
// exponents -5..15 (double) or -6..12 (float), else the exponent form (1e+16). Zero is 0.0, a
// value that is not finite is null.
void append_real(std::string& out, double v);
void append_real(std::string& out, float v);

void append_uint(std::string& out, uint64_t v);

// A number as read: integers in their digits, reals as append_real writes them.
void append_number(std::string& out, const Number& n);

// Streaming writer. Compact writes no white space at all; pretty puts every member and element
// on its own line, indented by two spaces per level, with ": " after keys, "[]" or "{}" for empty
// containers and no line break after the last bracket.
class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void string(std::string_view s);
  void uint(uint64_t v);
  void real(double v);
  void real(float v);
  void boolean(bool b);
  void null();

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  std::vector<bool> has_items_;  // one entry per open container
  bool after_key_ = false;
};

}  // namespace zuvant::json
