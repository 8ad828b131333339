/*
 * Reads and writes the three user settings as a JSON object, renders them for the saved file, and
 * loads them from the data folder, falling back to the caller's defaults.
 */
#include "engine/settings.h"

#include <array>
#include <utility>

#include "engine/saved_file.h"

namespace zuvant {

namespace {

// These key names must match the ones write_settings emits, or a saved file would not load back.
const std::array<json::Field<Settings>, 3> kSettingsFields = {{
    {"folder", true, json::read_into<&Settings::folder, json::read_text>},
    {"connections", true, json::read_into<&Settings::connections, json::read_u64>},
    {"at_once", true, json::read_into<&Settings::at_once, json::read_u64>},
}};

}  // namespace

json::Result<Settings> read_settings(json::Reader& r) {
  return json::read_record(r, kExpectingSettings, kSettingsFields);
}

void write_settings(json::Writer& w, const Settings& s) {
  w.begin_object();
  w.key("folder");
  w.string(s.folder);
  w.key("connections");
  w.uint(s.connections);
  w.key("at_once");
  w.uint(s.at_once);
  w.end_object();
}

std::string settings_file_text(const Settings& s) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  write_settings(w, s);
  return out;
}

std::optional<Settings> parse_settings_file(std::string_view text) {
  auto s = json::read_whole<Settings>(text, read_settings);
  // A text that read_whole rejects gives nothing, so load_saved_file keeps it aside as broken.
  if (!s) return std::nullopt;
  return *s;
}

Settings load_settings(const std::filesystem::path& data_dir, const Settings& defaults) {
  auto s = load_saved_file<Settings>(data_dir, kSettingsFile, parse_settings_file);
  return s ? std::move(*s) : defaults;
}

}  // namespace zuvant
