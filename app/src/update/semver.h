// Semantic versions (semver.org 2.0.0): parsing and precedence, pre-releases included.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvant {

struct SemVer {
  // Numbers are kept as their digits (no leading zeros), so no size limit applies.
  std::string major, minor, patch;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; no part of the precedence
};

// The version in `text`, or nothing when it is not a valid semantic version. No leading "v",
// no white space.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers compare numerically; a pre-release ranks below its release; pre-release
// identifiers compare one by one, numeric ones numerically and below alphanumeric ones, and a
// longer list ranks above its own prefix. Build metadata is ignored.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace zuvant
