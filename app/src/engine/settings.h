// The user's settings, the ranges of their values and their saved file, "settings.json".
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_read.h"
#include "util/json_write.h"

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

inline constexpr std::string_view kSettingsFile = "settings.json";

// The record's name in reader errors.
inline constexpr std::string_view kExpectingSettings = "Settings";

json::Result<Settings> read_settings(json::Reader& r);
void write_settings(json::Writer& w, const Settings& s);

// The pretty form of the file, without a final line break.
std::string settings_file_text(const Settings& s);

// The settings in the text of "settings.json": any fault gives nothing.
std::optional<Settings> parse_settings_file(std::string_view text);

// The settings that set-up loads from the data folder, or `defaults`. A file that exists but
// cannot be used is kept beside itself as "settings.json.broken" first, so the next save does not
// destroy it.
Settings load_settings(const std::filesystem::path& data_dir, const Settings& defaults);

}  // namespace zuvant
