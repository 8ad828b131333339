// The user's settings and the ranges of their values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace zuvant {

// A file is fetched in 1 to kMaxParts parts, whatever a setting or a caller asks for.
inline constexpr uint64_t kMaxParts = 32;

// The number of parts within 1 to kMaxParts: 0 is one part, more than kMaxParts is kMaxParts.
constexpr uint64_t clamp_parts(uint64_t parts) {
  return std::clamp<uint64_t>(parts, 1, kMaxParts);
}

struct Settings {
  std::string folder;
  uint64_t connections = 16;  // parts per file
  uint64_t at_once = 3;       // downloads at the same time
};

}  // namespace zuvant
