// The files that the engine saves in the data folder: writes numbered so that a text never
// replaces a newer one, and loading that keeps an unusable file aside.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"

namespace zuvant {

// One saved file, written by many threads: each text is numbered under the lock of what it shows
// and written outside that lock; a text never replaces a newer one.
class SavedFile {
 public:
  // The number of the next text; taken while holding the lock of what the text shows.
  uint64_t next_order() { return numbered_.fetch_add(1) + 1; }
  // Writes `text` to `path` unless a text with a higher number has been written (which is no
  // error). A failed write leaves the file as it was and counts as not written, so the next save
  // tries again. The first failure after a good write (or the first of all) is reported on
  // stderr; the failures that follow it are not, until a write succeeds again.
  [[nodiscard]] std::expected<void, SystemError> write(const std::filesystem::path& path,
                                                       uint64_t order, std::string_view text);

 private:
  std::atomic<uint64_t> numbered_{0};
  std::mutex mutex_;
  uint64_t written_ = 0;
  bool failing_ = false;
};

// The text of one save of a file and its place in the order of saves.
struct SavedText {
  uint64_t order = 0;
  std::string text;
};

// Loads the saved file `name` of the data folder through `parse` (text to an optional T). A file
// that is there but cannot be read, or that `parse` refuses, is kept as "<name>.broken" and gives
// nothing; a missing file gives nothing.
template <class T, class Parse>
std::optional<T> load_saved_file(const std::filesystem::path& data_dir, std::string_view name,
                                 Parse parse) {
  const auto path = data_dir / name;
  auto text = read_file(path);
  if (!text) {
    if (file_exists(path)) keep_broken(path);
    return std::nullopt;
  }
  auto value = parse(*text);
  if (!value) keep_broken(path);
  return value;
}

}  // namespace zuvant
