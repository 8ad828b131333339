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
      {{"prog", "--check-module", "/opt/zuvant/zuvant-shell-0.3.4.so"}, Mode::CheckModule},
      {{"prog", "--check-module"}, Mode::Desktop},
      {{"prog", "--check-module", "/a.so", "--inbox"}, Mode::Desktop},
      {{"prog", "--inbox", "--check-module"}, Mode::Desktop},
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

// The check mode of an update: the program loads the module it is given as its own, prints the
// module's version and ends; a module that is not its own is refused with the reason. Either way
// nothing of the user's is touched: no data folder, no guard, no display is needed.
TEST(Entry, CheckModeAnswersTheModuleVersionAndTouchesNothing) {
  test::TempDir home;
  struct Case {
    std::string module;
    int exit_code;
    std::string out;
    std::string err;  // the beginning of standard error
  };
  const std::vector<Case> cases = {
      {ZUVANT_SHELL_MODULE, 0, "0.3.3\n", ""},
      {ZUVANT_ODD_VERSION_MODULE, 101, "",
       "Zuvant Downloader: the window module " ZUVANT_ODD_VERSION_MODULE " is of version 0.0.1"},
      {ZUVANT_PROGRAM, 101, "", "Zuvant Downloader: the window module " ZUVANT_PROGRAM ": "},
      {"zuvant-shell-0.3.3.so", 101, "",
       "Zuvant Downloader: the window module zuvant-shell-0.3.3.so: not an absolute path"},
  };
  for (const auto& c : cases) {
    test::RunOptions o;
    o.args = {ZUVANT_PROGRAM, "--check-module", c.module};
    o.env = {{"HOME", home.path().string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"XDG_RUNTIME_DIR", (home / "runtime").string()},
             {"ZUVANT_DATA_DIR", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}};
    const auto r = test::run_program(ZUVANT_PROGRAM, o);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.module << r.err;
    EXPECT_EQ(r.out, c.out) << c.module;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.module << ": " << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << c.module;
  }
}

}  // namespace
}  // namespace zuvant
