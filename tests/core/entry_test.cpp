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
      {{"prog"}, Mode::Desktop},
      {{"prog", "chrome-extension://"}, Mode::Bridge},  // the 19-byte prefix alone
      {{"prog", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, Mode::Bridge},
      {{"prog", "--parent-window=0", "chrome-extension://x/"}, Mode::Bridge},
      {{"prog", "chrome-extension:/"}, Mode::Desktop},
      {{"prog", "Chrome-Extension://x/"}, Mode::Desktop},
      {{"prog", " chrome-extension://x/"}, Mode::Desktop},
      {{"chrome-extension://x/"}, Mode::Desktop},  // the program path is never looked at
      {{"prog", "--inbox"}, Mode::Desktop},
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
