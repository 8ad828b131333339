/*
 * Parses semantic versions by splitting off build metadata at the first "+", then the pre-release
 * at the first "-", and requiring three numeric core parts; then ranks them by precedence. Numbers
 * stay as digit strings without leading zeros, so compare_numbers can rank them by length and then
 * by text.
 */
#include "update/semver.h"

#include <algorithm>
#include <utility>

namespace zuvant {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric part: digits without a leading zero (0 itself is fine).
bool is_number(std::string_view s) {
  // Refuses "01" but takes "0".
  return is_digits(s) && (s.size() == 1 || s[0] != '0');
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

// Always yields at least one part: "" gives one empty part and "a..b" gives "a", "", "b", which
// the identifier checks then refuse.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // Holds for digit strings without leading zeros: "10" beats "9" by length, while "12" against
  // "19" falls to text order.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // "+" is split off first, so a hyphen inside build metadata, as in "1.0.0+build-5", is not taken
  // for a pre-release.
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split_dots(build)) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view id : split_dots(text.substr(dash + 1))) {
      // A numeric pre-release identifier may not have a leading zero ("rc.01" fails), while "0a"
      // is alphanumeric and passes.
      if (!is_identifier(id) || (is_digits(id) && !is_number(id))) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  for (std::string_view n : core) {
    if (!is_number(n)) return std::nullopt;
  }
  v.major = std::string(core[0]);
  v.minor = std::string(core[1]);
  v.patch = std::string(core[2]);
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
    if (auto c = compare_numbers(*x, *y); c != 0) return c;
  }
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // A release ranks above any of its pre-releases.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Equal cores that both have pre-releases compare identifier by identifier: 1.0.0-1 <
  // 1.0.0-alpha since numeric ranks lower, and 1.0.0-alpha < 1.0.0-alpha.1 by the length rule at
  // the end.
  const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      c = compare_numbers(x, y);
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace zuvant
