#include "core/entry.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

TEST(Entry, ModeChoice) {
  struct Case {
    std::vector<const char*> argv;
    Mode want;
  };
  const Case cases[] = {
      {{"prog"}, Mode::desktop},
      {{"prog", "chrome-extension://"}, Mode::bridge},  // the 19-byte prefix alone
      {{"prog", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, Mode::bridge},
      {{"prog", "--parent-window=0", "chrome-extension://x/"}, Mode::bridge},
      {{"prog", "chrome-extension:/"}, Mode::desktop},
      {{"prog", "Chrome-Extension://x/"}, Mode::desktop},
      {{"prog", " chrome-extension://x/"}, Mode::desktop},
      {{"chrome-extension://x/"}, Mode::desktop},  // the program path is never looked at
      {{"prog", "--inbox"}, Mode::desktop},
      {{"prog", "--check-module", "/opt/zuvant/zuvant-shell-0.3.4.so"}, Mode::check_module},
      {{"prog", "--check-module"}, Mode::desktop},
      {{"prog", "--check-module", "/a.so", "--inbox"}, Mode::desktop},
      {{"prog", "--inbox", "--check-module"}, Mode::desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_mode(c.argv), c.want) << c.argv.back();
}

// Without a display the desktop program cannot start: it says why on standard error, exits with
// 101 and has touched nothing (set-up runs only once the window exists).
TEST(Entry, FailedStartSaysWhy) {
  test::TempDir dir;
  test::RunOptions o;
  o.env = {{"ZUVANT_DATA_DIR", (dir / "data").string()},
           {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt}};
  const auto r = test::run_program(ZUVANT_PROGRAM, o);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err.rfind("Zuvant Downloader could not start: ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

}  // namespace
}  // namespace zuvant
