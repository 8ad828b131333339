// UTF-8 helpers: validation, lossy decoding and small text utilities.
#pragma once

#include <cstdint>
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

}  // namespace zuvant
