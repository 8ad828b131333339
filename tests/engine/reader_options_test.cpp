#include "engine/reader_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace zuvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// A stand-in for yt-dlp that answers the option checks only: each check is noted in "asked" in
// its folder, waits for `wait` (shell commands), then accepts the options in `accepted`.
class OptionReader {
 public:
  OptionReader(const std::string& accepted, const std::string& wait) {
    write_text(script(),
               "#!/bin/sh\n"
               "D='" +
                   dir_.path().string() +
                   "'\n"
                   "echo \"$2\" >> \"$D/asked\"\n" +
                   wait +
                   "\n"
                   "case ' " +
                   accepted +
                   " ' in *\" $2 \"*) exit 0;; esac\n"
                   "exit 2\n");
    fs::permissions(script(), fs::perms::owner_all);
  }

  fs::path script() const { return dir_ / "yt-dlp"; }
  fs::path release() const { return dir_ / "release"; }

  // The options asked so far, in order of name.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "asked")) return out;
    std::istringstream lines(read_text(dir_ / "asked"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TempDir dir_;
};

bool same(const SiteReaderOptions& a, const SiteReaderOptions& b) {
  return a.no_plugin_dirs == b.no_plugin_dirs && a.no_quiet == b.no_quiet;
}

// Jobs that start together ask a program once; a cache of another engine asks for itself.
TEST(SiteReaderCache, AsksEachProgramOncePerCache) {
  const OptionReader reader("--no-plugin-dirs", "sleep 0.2");
  const auto children = std::make_shared<ChildRegistry>();
  SiteReaderCache cache;
  std::vector<SiteReaderOptions> found(4);
  std::vector<std::thread> jobs;
  for (auto& f : found) {
    jobs.emplace_back([&] { f = cache.options(reader.script(), children); });
  }
  for (auto& j : jobs) j.join();
  const std::vector<std::string> once = {"--no-plugin-dirs", "--no-quiet"};
  EXPECT_EQ(reader.asked(), once);
  for (const auto& f : found) {
    EXPECT_TRUE(f.no_plugin_dirs);
    EXPECT_FALSE(f.no_quiet);
  }
  EXPECT_TRUE(same(cache.options(reader.script(), children), found[0]));
  EXPECT_EQ(reader.asked(), once);

  SiteReaderCache other;
  EXPECT_TRUE(same(other.options(reader.script(), children), found[0]));
  EXPECT_EQ(reader.asked().size(), 4u);
}

// No lock is held while a program is asked: one that is slow to answer holds up the jobs that
// wait for its answer only, never a job of another program.
TEST(SiteReaderCache, ASlowProgramHoldsUpNoOther) {
  // Waits for its release, 10 s at most.
  const OptionReader slow(
      "--no-plugin-dirs --no-quiet",
      "i=0; while [ ! -e \"$D/release\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done");
  const OptionReader fast("--no-quiet", "");
  const auto children = std::make_shared<ChildRegistry>();
  SiteReaderCache cache;
  std::atomic<bool> slow_done{false};
  SiteReaderOptions slow_found;
  std::thread asker([&] {
    slow_found = cache.options(slow.script(), children);
    slow_done = true;
  });
  for (int i = 0; i < 500 && slow.asked().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slow.asked().size(), 2u);

  const SiteReaderOptions fast_found = cache.options(fast.script(), children);
  EXPECT_FALSE(slow_done);
  EXPECT_FALSE(fast_found.no_plugin_dirs);
  EXPECT_TRUE(fast_found.no_quiet);

  write_text(slow.release(), "");
  asker.join();
  EXPECT_TRUE(slow_found.no_plugin_dirs);
  EXPECT_TRUE(slow_found.no_quiet);
}

}  // namespace
}  // namespace zuvant
