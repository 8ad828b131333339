/*
 * Parses URL strings, optionally against a base URL, into Url values and serialises them back,
 * following the URL Standard's basic parser. parse_url hands the input to UrlParser::parse, which
 * cleans it and runs a byte-by-byte state machine that fills the Url's scheme, credentials, host,
 * port, path segments or opaque path, query and fragment, percent-encoding each byte with the set
 * its part needs. Hosts go through parse_host, which picks IPv6, an opaque host or a domain;
 * domains are percent-decoded, mapped to ASCII (by one shared ICU UTS #46 object, opened on first
 * use, unless lowering is enough) and read as IPv4 when their last label is numeric. Url::path,
 * serialize and href rebuild the text from the stored parts.
 */
#include "util/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "util/text.h"

// The parser works on the UTF-8 bytes of the input rather than on code points. Every decision
// of the state machine is about ASCII characters, and every byte of a multi-byte sequence lies
// in every percent-encode set, so encoding byte by byte gives the standard's UTF-8
// percent-encoding of the code point.

namespace zuvant {

namespace {

// Marks the end of input; bytes are read as unsigned char widened to int (0 to 255), so -1 never
// equals a real byte.
constexpr int kEof = -1;
// Upper-case digits indexed by a nibble, used for percent-encoding; serialize_ipv6 has its own
// lower-case table.
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(int c) {
  return is_alpha(c) || is_digit(c);
}

// Value of one hex digit, or -1; also used for decimal and octal digits, where callers reject
// values at or above the radix.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowers only A to Z; bytes of 0x80 and above pass unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive comparison; strings of different length never match, so a substring
// shorter than "xn--" compares false.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Exact comparison: the parser lowers the scheme before it gets here.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// File and non-special schemes have no default, so an explicit port on them is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- percent-encoding -------------------------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every byte below space or above tilde is in every set, covering DEL and each byte of a
// multi-byte UTF-8 sequence. Query adds space, quote, hash and angle brackets; Path adds ?,
// backtick and braces to that; Userinfo adds more to Path; Fragment has its own list, without
// hash.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  const auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return query();
    case EncodeSet::SpecialQuery:
      return query() || c == '\'';
    case EncodeSet::Path:
      return path();
    case EncodeSet::Userinfo:
      // The range '[' to '^' covers '[', backslash, ']' and '^'.
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Writes one byte as it is or as %XY with upper-case hex, e.g. a space in Path gives "%20" and
// byte 0xC3 gives "%C3". The parser passes only bytes 0 to 255 here, never kEof.
void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (in_encode_set(byte, set)) {
    out += '%';
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
  } else {
    out += static_cast<char>(byte);
  }
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (const char ch : s) append_encoded(out, static_cast<unsigned char>(ch), set);
}

// Turns each '%' followed by two hex digits into that byte; a '%' without them, as in "%zz" or a
// trailing "%4", is copied as it stands. The output can be ill-formed UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ------------------------------------------------------------------------------------

bool is_forbidden_host(unsigned char c) {
  // Bytes that may not appear in an opaque host; domains forbid these and the extra ones in
  // is_forbidden_domain.
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds C0 controls, '%' and DEL; checked on the ASCII result of domain_to_ascii.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Numbers beyond 2^32 are all too large for an address; capping keeps the arithmetic exact.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// "0x" or "0X" selects hex, any other leading 0 followed by more digits selects octal, otherwise
// decimal. "0x" alone gives 0, "08" fails because 8 is not below radix 8, and a letter in a
// decimal part fails since hex_value gives 10 or more.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    const int d = hex_value(ch);
    if (d < 0 || d >= radix) return std::nullopt;
    // min keeps value at most 2^40, so value * 16 stays far below 2^64 and a too-large part stays
    // too large.
    value = std::min(value * radix + static_cast<std::uint64_t>(d), kNumberCap);
  }
  return value;
}

// True when the last label (ignoring one trailing dot) is a number, which makes the host an
// IPv4 address or invalid.
bool ends_in_number(std::string_view s) {
  // One trailing dot is dropped before the last label is taken; an empty string is never a number.
  if (!s.empty() && s.back() == '.')
    s.remove_suffix(1);
  else if (s.empty())
    return false;
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  // A last label of ASCII digits counts even when parse_ipv4_number would reject it, so "a.09"
  // becomes a failed IPv4 address rather than a domain.
  if (!last.empty()) {
    bool digits = true;
    for (const char ch : last) digits = digits && is_digit(ch);
    if (digits) return true;
  }
  // Otherwise a hex or octal label such as "0x1f" also counts.
  return parse_ipv4_number(last).has_value();
}

// Splits on dots into at most four parts: "1.2.3.4.5" fails on its non-empty fifth part, while
// "1.2.3.4." stops with the trailing empty part unstored.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::array<std::string_view, 4> parts;
  size_t count = 0;
  for (;;) {
    const size_t dot = s.find('.');
    if (count == parts.size()) {
      // A fifth part is allowed only when it is the empty one after a trailing dot.
      if (s.empty()) break;
      return std::nullopt;
    }
    parts[count++] = s.substr(0, dot);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // A trailing dot leaves an empty last part, which is dropped; an empty part elsewhere, as in
  // "1..2", fails in parse_ipv4_number.
  if (count > 1 && parts[count - 1].empty()) --count;
  std::array<std::uint64_t, 4> numbers{};
  for (size_t i = 0; i < count; ++i) {
    const auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  // Every part but the last is one byte.
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the remaining 5 - count bytes: with four parts it must be below 2^8, with
  // one part below 2^32.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  // Earlier parts fill the high bytes in order: "127.1" gives 127 << 24 plus 1, serialised as
  // 127.0.0.1.
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' +
         std::to_string((a >> 8) & 0xFF) + '.' + std::to_string(a & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Works on the text between the brackets: pieces are up to four hex digits separated by ':',
// compress records the piece index after a "::", and a dotted IPv4 tail may fill the last two
// pieces.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const auto at = [&](size_t i) {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  // A leading ':' must be "::"; it counts as one piece, so "::1" puts 1 in piece 1 with compress
  // 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Text left after eight pieces is too much.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // A fifth hex digit in a row is left unread and then fails below as an unexpected byte.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after hex digits means they began an IPv4 tail: p steps back to reread them as
    // decimal, and the tail needs two free pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          // A number starting with 0 may have no more digits, so "01" fails; each number must stay
          // at most 255.
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // Exactly four numbers are needed, and the tail ends the address.
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A ':' must be followed by more input: "1:" fails, while in "1::" the second colon reaches
    // the compress branch.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces written after "::" move to the end. For "1::2": piece 0 is 1, compress is 2, 2 lands in
  // piece 2 and piece ends at 3, so one swap moves it to piece 7, giving 1:0:0:0:0:0:0:2. Without
  // "::" all eight pieces must be present.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  // best starts at 1 so a single zero piece is never compressed; the strict > keeps the first of
  // equal runs. For 1:0:0:2:0:0:0:3 the longer run at index 4 wins, giving "1:0:0:2::3".
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    // Jumps past the whole zero run, or past one non-zero piece.
    i = j == i ? i + 1 : j;
  }
  std::string out;
  // Skips the zero pieces of the compressed run once its "::" has been written.
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 both colons are written; elsewhere the previous piece already ended with one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kLower[] = "0123456789abcdef";
    // Hex without leading zeros; a zero piece still writes one digit.
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kLower[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

const UIDNA* uts46() {
  // The options of the URL Standard's "domain to ASCII": CheckBidi and CheckJoiners on,
  // nontransitional processing, no STD3 rules. CheckHyphens and VerifyDnsLength are off, so
  // their errors are ignored below. ICU documents the object as immutable and thread-safe.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    // A failed open stores nullptr for good, so every domain that needs ICU fails from then on.
    if (U_FAILURE(status)) p = nullptr;
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(p, &uidna_close);
  }();
  return idna.get();
}

// Bits left in info.errors after masking these reject the domain in uts46_to_ascii.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  // ICU counts in int32_t; a host that large is not a host.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  // The first try allows 64 bytes of growth; on overflow ICU also returns the needed length, and
  // the second attempt uses exactly that.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    // A failed call, a second overflow, or any error bit outside the ignored ones makes the domain
    // invalid.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length < 0)
      return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return std::nullopt;
}

// ASCII text with no label starting with "xn--" in any case is only lowered; the rest goes through
// ICU. Both paths then reject an empty result and any forbidden domain byte, such as the '%' that
// "a%25b" leaves after decoding.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // For ASCII input without a Punycode label UTS #46 only lower-cases, so ICU is not needed.
  bool plain = true;
  for (size_t i = 0; i < domain.size() && plain; ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) plain = false;
    // A label starts at index 0 or right after a dot; substr may give fewer than four bytes, which
    // iequals rejects.
    if ((i == 0 || domain[i - 1] == '.') &&
        iequals(std::string_view(domain).substr(i, 4), "xn--")) {
      plain = false;
    }
  }
  std::optional<std::string> result;
  if (plain) {
    result.emplace(domain);
    for (char& ch : *result) ch = ascii_lower(ch);
  } else {
    result = uts46_to_ascii(domain);
  }
  if (!result || result->empty()) return std::nullopt;
  for (const char ch : *result) {
    if (is_forbidden_domain(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return result;
}

// The serialised host, or none when the host is invalid.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  // Bracketed text is IPv6 only; the result keeps the brackets around the shortest form, so
  // "[0:0::1]" becomes "[::1]".
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return '[' + serialize_ipv6(*address) + ']';
  }
  // Hosts of non-special schemes are neither decoded nor lowered: forbidden bytes fail, and bytes
  // outside printable ASCII are percent-encoded.
  if (is_opaque) {
    for (const char ch : input) {
      if (is_forbidden_host(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    std::string out;
    append_encoded(out, input, EncodeSet::C0Control);
    return out;
  }
  // Special hosts are percent-decoded first, so "exa%4Dple" lowers to "example"; ill-formed UTF-8
  // from decoding becomes U+FFFD before IDNA.
  const auto ascii = domain_to_ascii(lossy_utf8(percent_decode(input)));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

// ---- paths ------------------------------------------------------------------------------------

bool is_drive_letter(std::string_view s) {
  // One ASCII letter followed by ':' or '|'; only ':' counts as normalised.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// Counts only when the drive letter is the whole text or is followed by '/', backslash, '?' or
// '#', so "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Dot segments also match their percent-encoded forms with either case of hex digit, such as "%2E"
// and ".%2e".
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// One state per step of the standard's basic parser; each state handles one byte, or EOF, per loop
// iteration.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

// The standard's basic URL parser, without state override (no setters are offered).
struct UrlParser {
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.segments_.size() == 1 &&
        is_normalized_drive_letter(url.segments_[0])) {
      return;
    }
    if (!url.segments_.empty()) url.segments_.pop_back();
  }

  // Copies the parts that make up the authority; path, query and fragment are left to the caller.
  static void copy_authority(Url& url, const Url& base) {
    url.username_ = base.username_;
    url.password_ = base.password_;
    url.host_ = base.host_;
    url.port_ = base.port_;
  }

  static std::optional<Url> parse(std::string_view raw, const Url* base);
};

// A state that sets p back by one makes the next iteration read the same byte in the new state,
// and p = -1 restarts from the first byte. EOF arrives as c == kEof once p reaches n, and the loop
// ends only after a state has handled EOF without stepping back.
std::optional<Url> UrlParser::parse(std::string_view raw, const Url* base) {
  // Ill-formed UTF-8 becomes U+FFFD first, so every byte that later gets percent-encoded belongs
  // to valid UTF-8.
  const std::string text = lossy_utf8(raw);
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') input += text[i];
  }

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  // Follows the current scheme; it decides which bytes end the authority and path segments, and
  // which query set applies.
  bool special = false;
  // at_sign_seen and password_token_seen carry across several '@' in one authority;
  // inside_brackets keeps the colons of an IPv6 host from starting a port.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t p = 0;
  // True when the byte after the current one is ch; never reads past the input.
  const auto next_is = [&](char ch) {
    return p + 1 < n && input[static_cast<size_t>(p + 1)] == ch;
  };
  const auto rest = [&] { return std::string_view(input).substr(static_cast<size_t>(p)); };
  const auto set_scheme = [&](std::string scheme) {
    url.scheme_ = std::move(scheme);
    special = is_special_scheme(url.scheme_);
  };

  for (;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<size_t>(p)]) : kEof;
    // Ends of the authority, the host and the port.
    const bool authority_end =
        c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

    switch (state) {
      // A scheme must start with an ASCII letter; otherwise the whole input is a reference
      // relative to base.
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // buffer is moved out, then cleared, since a moved-from string has unspecified contents.
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (next_is('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start over as a reference without one.
          buffer.clear();
          state = State::NoScheme;
          // This also happens at EOF, so input such as "abc" without a colon is read again as
          // relative to base.
          p = -1;
        }
        break;

      case State::NoScheme:
        // Without a base nothing relative works; with an opaque-path base only a bare fragment
        // such as "#x" does, keeping the base's path and query.
        if (base == nullptr || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_) {
          set_scheme(base->scheme_);
          url.opaque_path_ = true;
          url.opaque_ = base->opaque_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::Fragment;
        } else {
          state = base->scheme_ != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && next_is('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        set_scheme(base->scheme_);
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      // After one slash: a second one starts a new authority; anything else is an absolute path on
      // the base's authority.
      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      // "//" is expected but not required: for "http:h" without a base, the missing slashes make
      // 'h' get reread, and extra slashes are skipped in the next state.
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is('/'))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last "@" ends the credentials; earlier ones belong to them.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_,
                           static_cast<unsigned char>(ch), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (authority_end) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          // Non-special schemes get an opaque host; special ones get a domain or an IP address.
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host_ = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (authority_end) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host_ = std::move(host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (authority_end) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme_) == port)
              url.port_.reset();
            else
              url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other byte, such as the 'a' of "h:8a", makes the URL invalid.
          return std::nullopt;
        }
        break;

      case State::File:
        set_scheme("file");
        url.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_drive_letter(rest()))
              shorten_path(url);
            else
              url.segments_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          // For "file:/x" with a file base, the base's host is kept, and so is its drive letter as
          // first segment unless the input brings its own.
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_drive_letter(rest()) && !base->segments_.empty() &&
                is_normalized_drive_letter(base->segments_[0])) {
              url.segments_.push_back(base->segments_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, kept in the buffer.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host_ = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // ".." removes the previous segment and "." adds none; when either ends the path an
          // empty segment is pushed to keep the trailing slash, so "/a/b/.." and "/a/." both give
          // "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.segments_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.segments_.emplace_back();
          } else {
            // A first segment such as "C|" in a file URL is stored as "C:".
            if (url.scheme_ == "file" && url.segments_.empty() && is_drive_letter(buffer))
              buffer[1] = ':';
            url.segments_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they are added, so buffer holds the encoded segment; "%2e" still
          // matches the dot checks because '%' is not in the Path set.
          append_encoded(buffer, c, EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Only bytes outside printable ASCII are encoded; spaces stay as they are.
          append_encoded(url.opaque_, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Each state that enters Query or Fragment first sets the field to "", so the
          // dereference reads a value. Special schemes also encode the apostrophe.
          append_encoded(*url.query_, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment_, c, EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

// With a null base only absolute URLs succeed.
std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return UrlParser::parse(input, base);
}

// Each segment gets a leading '/', so segments [a, ""] give "/a/" and no segments give an empty
// path; an opaque path is returned as stored.
std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

// A set host, even an empty one, brings "//" and the authority; credentials only when asked for
// and non-empty, the port only when stored, since parsing drops default ports. Path, query and
// fragment follow.
std::string Url::serialize(bool with_credentials) const {
  std::string out = scheme_ + ':';
  if (host_) {
    out += "//";
    if (with_credentials && (!username_.empty() || !password_.empty())) {
      out += username_;
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without this "/." a path starting with "//" would read back as a host.
    out += "/.";
  }
  out += path();
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  return out;
}

std::string Url::href() const {
  // Includes username and password when present.
  return serialize(true);
}

std::string Url::href_without_credentials() const {
  // Never writes username or password.
  return serialize(false);
}

}  // namespace zuvant
