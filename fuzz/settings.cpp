// The settings reader ("settings.json" and the "save_settings" argument) and the loader of
// "settings.json": what reads is written and read again to the same settings; a file that does
// not load gives the defaults and is kept as "settings.json.broken" with its bytes unchanged.
#include <fstream>
#include <sstream>

#include "check.h"
#include "engine/settings.h"

using namespace zuvant;

namespace {

bool same(const Settings& a, const Settings& b) {
  return a.folder == b.folder && a.connections == b.connections && a.at_once == b.at_once;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto read = json::read_whole<Settings>(text, read_settings);
  const auto parsed = parse_settings_file(text);
  FUZZ_CHECK(read.has_value() == parsed.has_value());
  if (read) {
    FUZZ_CHECK(same(*read, *parsed));
    const std::string saved = settings_file_text(*read);
    const auto again = parse_settings_file(saved);
    FUZZ_CHECK(again.has_value() && same(*again, *read));
    FUZZ_CHECK(settings_file_text(*again) == saved);
    std::string compact;
    json::Writer w(compact);
    write_settings(w, *read);
    const auto from_compact = json::read_whole<Settings>(compact, read_settings);
    FUZZ_CHECK(from_compact.has_value() && same(*from_compact, *read));
  } else {
    FUZZ_CHECK(!read.error().message.empty());
  }

  const auto dir = fuzz::scratch_dir() / "settings";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "settings.json", std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const Settings defaults{"/home/user/Downloads/Zuvant", 16, 3};
  const Settings loaded = load_settings(dir, defaults);
  if (parsed) {
    FUZZ_CHECK(same(loaded, *parsed));
    FUZZ_CHECK(!std::filesystem::exists(dir / "settings.json.broken"));
  } else {
    FUZZ_CHECK(same(loaded, defaults));
    std::ifstream in(dir / "settings.json.broken", std::ios::binary);
    std::ostringstream kept;
    kept << in.rdbuf();
    FUZZ_CHECK(kept.str() == text);
    FUZZ_CHECK(!std::filesystem::exists(dir / "settings.json"));
  }
  return 0;
}
