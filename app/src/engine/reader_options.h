// The options of yt-dlp that older versions refuse, found out by asking the program itself, once
// per program path for the life of the engine.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace zuvant {

// Options of yt-dlp that older versions refuse (they stop with exit code 2 on an unknown option).
struct SiteReaderOptions {
  bool no_plugin_dirs = false;  // "--no-plugin-dirs": no plugins from the user's folders
  bool no_quiet = false;        // "--no-quiet": keeps the joining lines that "--print" would hide
};

// What each yt-dlp program accepts, asked once per program path. Site jobs that start together
// ask once: the first asks, outside the cache's lock, and the others wait for its answer.
class SiteReaderCache {
 public:
  // The options that `ytdlp` accepts; the asking processes are children of `children`.
  SiteReaderOptions options(const std::filesystem::path& ytdlp,
                            const std::shared_ptr<ChildRegistry>& children);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_future<SiteReaderOptions>> known_;
};

// Runs yt-dlp once for each of `options`, all at the same time, each as
// `yt-dlp --ignore-config <option> --dump-user-agent`: that ends with exit code 0 only after every
// option was read, whereas an unknown option ends it with exit code 2. ("--version" would answer
// before the check.) True for each option with which yt-dlp ended with 0 within the time limit.
std::vector<bool> ytdlp_accepts(const std::filesystem::path& ytdlp,
                                const std::vector<std::string>& options,
                                const std::shared_ptr<ChildRegistry>& children);

}  // namespace zuvant
