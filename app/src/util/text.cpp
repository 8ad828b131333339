/*
 * UTF-8 and text helpers. A single check, sequence_length, judges each multi-byte sequence by its
 * lead byte and the allowed range of its second byte, and validation, decoding, replacement of
 * ill-formed bytes and space trimming all step through text with it. Code points are classed with
 * ICU properties to find those that show nothing on screen, while joiners, variation selectors and
 * flag tags that belong to an emoji are kept visible. The file also has ASCII and Unicode case
 * mapping, strict decimal parsing and splitting of text into lines without their carriage returns.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>

namespace zuvant {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed; in that case
// `bad_len` receives the length of the maximal subpart to replace (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t& bad_len) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // The narrowed second-byte ranges below refuse overlong forms (E0 80..9F, F0 80..8F), surrogates
  // (ED A0..BF) and code points above U+10FFFF (F4 90..BF). Lead bytes C0, C1 and F5..FF fall
  // through to the ill-formed case.
  unsigned char lo = 0x80, hi = 0xBF;  // range allowed for the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    // A sequence cut off by the end of the text is ill-formed; bad_len then covers the bytes that
    // were present.
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // bad_len grows with each accepted continuation, so on failure it covers the lead byte and the
    // good continuations. Example: E2 82 41 fails at k = 2 with bad_len 2, so E2 82 becomes one
    // U+FFFD and 41 is read next.
    bad_len = k + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Expects i < s.size(). It moves i past one character, or past the maximal ill-formed subpart, for
// which it returns U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& i) {
  size_t bad = 0;
  const size_t n = sequence_length(s, i, bad);
  if (n == 0) {
    i += bad;
    return kReplacement;
  }
  const auto b = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  char32_t cp;
  switch (n) {
    case 1:
      cp = b(0);
      break;
    case 2:
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const char32_t cp = decode_utf8(s, i);
    // A U+FFFD that was actually encoded in the input is copied from its own three bytes. Each
    // ill-formed subpart is written as one fresh U+FFFD.
    if (cp == kReplacement && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// These are the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

bool has(char32_t cp, UProperty property) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), property);
}

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kEmojiSelector = 0xFE0F;
constexpr char32_t kCancelTag = 0xE007F;

// A tag character of the kind that spells a flag (U+E0020 to U+E007E); the cancel tag ends them.
bool is_flag_tag(char32_t cp) {
  return cp >= 0xE0020 && cp <= 0xE007E;
}

}  // namespace

// The first pass hides bidi controls, default-ignorable code points and format characters that
// show no mark. The second pass, from left to right, shows some of them again when they belong to
// an emoji. Index 0 is never shown again, because each such case needs a character before it.
std::vector<bool> hidden_code_points(std::span<const char32_t> cps) {
  std::vector<bool> hidden(cps.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    // Format characters that show nothing are hidden too (U+FFF9 to U+FFFB, for instance, are not
    // default-ignorable); the few that show as a mark of their own are not.
    const bool invisible_format = u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR &&
                                  !has(cp, UCHAR_PREPENDED_CONCATENATION_MARK);
    hidden[i] = has(cp, UCHAR_BIDI_CONTROL) || has(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
                invisible_format;
  }
  // An emoji that a kept selector or flag may follow.
  const auto emoji_at = [&](size_t i) { return !hidden[i] && has(cps[i], UCHAR_EMOJI); };
  for (size_t i = 1; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    // Example: U+2764 U+FE0F. The selector is default-ignorable and was hidden in the first pass,
    // but it follows a shown emoji, so it is shown again.
    if (cp == kTextSelector || cp == kEmojiSelector) {
      if (emoji_at(i - 1)) hidden[i] = false;
    } else if (cp == kZeroWidthJoiner && i + 1 < cps.size()) {
      // What ends one emoji of a joined sequence, and what begins the next.
      const char32_t before = cps[i - 1];
      // Because the pass runs forward, an emoji selector shown again one step earlier counts here
      // as an emoji end. A joiner at the very end of the text stays hidden.
      const bool after =
          !hidden[i - 1] && (has(before, UCHAR_EXTENDED_PICTOGRAPHIC) ||
                             has(before, UCHAR_EMOJI_MODIFIER) || before == kEmojiSelector);
      if (after && has(cps[i + 1], UCHAR_EXTENDED_PICTOGRAPHIC)) hidden[i] = false;
    } else if (is_flag_tag(cp) && emoji_at(i - 1)) {
      // Only a run of tags closed by the cancel tag is shown, together with that tag, and the loop
      // jumps past it. Without the cancel tag the tags stay hidden, and the next tag is not
      // rescanned because the hidden tag before it is no emoji.
      size_t end = i;
      while (end < cps.size() && is_flag_tag(cps[end])) ++end;
      if (end < cps.size() && cps[end] == kCancelTag) {
        for (size_t k = i; k <= end; ++k) hidden[k] = false;
        i = end;
      }
    }
  }
  return hidden;
}

std::string_view trim_unicode_space_start(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    // Ill-formed bytes decode as U+FFFD, which is not a space, so trimming stops there.
    if (!is_unicode_space(decode_utf8(s, i))) break;
    start = i;
  }
  return s.substr(start);
}

std::string_view trim_unicode_space(std::string_view s) {
  s = trim_unicode_space_start(s);
  // From the end: step back to the start of each character.
  size_t end = s.size();
  while (end > 0) {
    size_t begin = end - 1;
    // Steps back over at most three continuation bytes to find where the last character starts.
    // Example: 61 C2 A0 with end 3 finds begin 1, decodes U+00A0 ending exactly at 3, and trims to
    // end 1.
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) {
      --begin;
    }
    size_t i = begin;
    const char32_t cp = decode_utf8(s, i);
    // A stray continuation byte or an ill-formed tail does not decode to end exactly at `end`, and
    // this stops the trimming.
    if (i != end || !is_unicode_space(cp)) break;
    end = begin;
  }
  return s.substr(0, end);
}

// Only A-Z are changed; every other byte, including UTF-8 sequences, is copied as is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string unicode_lower(std::string_view s) {
  // Ill-formed bytes are replaced first so ICU is given valid UTF-8; toLower() without arguments
  // uses ICU's default locale, and the result may differ in byte length.
  const std::string valid = lossy_utf8(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  // Digits only: the empty string, signs, spaces and anything else are refused. Leading zeros are
  // accepted, so 007 gives 7.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value above 18446744073709551615 fails with result_out_of_range and gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view line_without_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const size_t used = for_each_ended_line(text, [&](std::string_view line) {
    lines.push_back(line);
    return true;
  });
  // `used` counts the bytes covered by the ended lines. Text after them with no line end becomes
  // one last line; empty text gives no lines.
  if (used < text.size()) lines.push_back(line_without_return(text.substr(used)));
  return lines;
}

std::optional<std::string> LineSplitter::rest() {
  // Gives the unfinished text once and then clears it, so a second call returns nullopt.
  if (pending_.empty()) return std::nullopt;
  std::string line(line_without_return(pending_));
  pending_.clear();
  return line;
}

}  // namespace zuvant
