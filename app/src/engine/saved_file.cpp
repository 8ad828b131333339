/*
 * Writes a numbered text to disk under the lock, recording the highest number written and a flag
 * that silences repeated failures.
 */
#include "engine/saved_file.h"

#include <cstdio>

namespace zuvant {

std::expected<void, SystemError> SavedFile::write(const std::filesystem::path& path, uint64_t order,
                                                  std::string_view text) {
  std::lock_guard lock(mutex_);
  // Late or repeated numbers succeed without writing: after order 5, orders 4 and 5 do nothing.
  if (order <= written_) return {};
  auto written = write_file_atomic(path, text);
  if (written) {
    written_ = order;
    failing_ = false;
  } else if (!failing_) {
    failing_ = true;
    std::fprintf(stderr, "Zuvant Downloader: could not save %s: %s\n", path_text(path).c_str(),
                 written.error().text().c_str());
  }
  return written;
}

}  // namespace zuvant
