#pragma once

#include <string_view>

namespace zuvant {

inline constexpr std::string_view kProductName = "Zuvant Downloader";
inline constexpr std::string_view kVersion = "0.3.3";

}  // namespace zuvant
