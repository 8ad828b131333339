// UTF-8 helpers: validation, lossy decoding and small text utilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// `s` without Unicode white space at its start.
std::string_view trim_unicode_space_start(std::string_view s);

// `s` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s);

// ASCII letters A to Z turned into a to z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Equal when ASCII letters are compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// A number written in decimal digits only (no sign, no space); nothing when `s` is empty, holds
// anything else, or is larger than 64 bits hold.
std::optional<uint64_t> parse_decimal(std::string_view s);

}  // namespace zuvant
