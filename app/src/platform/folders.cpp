#include "platform/folders.h"

#include "platform/fs.h"

namespace zuvant {

bool test_mode(const Env& env) {
  return env(kDataDirVar).has_value();
}

std::filesystem::path data_dir(const Env& env) {
  // An empty value still means test mode, but names no folder: the working folder would become
  // the data folder, and the start-up sweep would delete files there.
  if (auto v = env(kDataDirVar); v && !v->empty()) {
    if (auto p = path_from_text(*v)) return *p;
  }
  const auto base = user_data_home(env);
  return base ? *base / "Zuvant Downloader" : std::filesystem::path("Zuvant Downloader");
}

std::filesystem::path base_download_dir(const Env& env) {
  if (auto v = env(kDownloadsVar)) {
    if (auto p = path_from_text(*v)) return *p;
  }
  if (auto d = user_download_dir(env)) return *d;
  return data_dir(env);
}

std::optional<std::filesystem::path> extension_dir() {
  const auto exe = current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path() / "extension";
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
}

uint64_t unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace zuvant
