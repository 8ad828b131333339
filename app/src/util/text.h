// UTF-8 helpers: validation, lossy decoding and small text utilities, and lines of text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuvant {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal subpart,
// so that the result is always valid UTF-8.
std::string lossy_utf8(std::string_view s);

// Appends the UTF-8 form of code point `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Decodes one scalar value at `s[i]`, advancing `i`. On ill-formed input returns U+FFFD and
// advances past the maximal subpart.
char32_t decode_utf8(std::string_view s, size_t& i);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t cp);

// For each code point of `cps`: whether it shows nothing or turns the direction of the text around
// it (a bidirectional control, a default-ignorable code point, a format character other than the
// prepended concatenation marks, which show), apart from those that belong to an emoji sequence
// and make it show as one emoji: a variation selector U+FE0E or U+FE0F right after an emoji, a
// zero width joiner between two emoji, and the tag characters of a flag (after an emoji, ended by
// the cancel tag U+E007F).
std::vector<bool> hidden_code_points(std::span<const char32_t> cps);

// `s` without Unicode white space at its start.
std::string_view trim_unicode_space_start(std::string_view s);

// `s` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s);

// ASCII letters A to Z turned into a to z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// ASCII letters a to z turned into A to Z; every other byte unchanged.
std::string ascii_upper(std::string_view s);

// Unicode lower case of UTF-8 text (ill-formed sequences become U+FFFD first).
std::string unicode_lower(std::string_view s);

// Equal when ASCII letters are compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// A number written in decimal digits only (no sign, no space); nothing when `s` is empty, holds
// anything else, or is larger than 64 bits hold.
std::optional<uint64_t> parse_decimal(std::string_view s);

// Lines of text: a line ends at a line feed, and neither the line feed nor a carriage return just
// before it (or at the very end of the text) is part of the line. A last line without a line
// feed counts too, unless nothing follows the last line feed.

// A line without the carriage return at its end.
std::string_view line_without_return(std::string_view line);

// Calls `on_line(std::string_view line)` for each line of `text` that a line feed ends, until it
// returns false. The length of text that those lines took; npos when `on_line` stopped.
template <class OnLine>
size_t for_each_ended_line(std::string_view text, OnLine&& on_line) {
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (!on_line(line_without_return(text.substr(start, nl - start)))) {
      return std::string_view::npos;
    }
  }
  return start;
}

// The lines of a whole text.
std::vector<std::string_view> text_lines(std::string_view text);

// The lines of a text that arrives in pieces, each handed on as soon as its line feed arrives.
class LineSplitter {
 public:
  // Adds `bytes` and calls `on_line(std::string_view line)` for each line that they complete.
  // When it returns false, no further line is handed on and whatever was pending is dropped.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    pending_.append(bytes);
    const size_t used = for_each_ended_line(pending_, on_line);
    if (used == std::string_view::npos) {
      pending_.clear();
    } else {
      pending_.erase(0, used);
    }
  }

  // The last line, when the text ended without a line feed after it.
  std::optional<std::string> rest();

 private:
  std::string pending_;
};

}  // namespace zuvant
