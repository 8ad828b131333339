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
  };
  for (const auto& c : cases) EXPECT_EQ(choose_mode(c.argv), c.want) << c.argv.back();
}

TEST(Entry, ProgramStartsUpInTestMode) {
  test::TempDir dir;
  test::write_text(dir / "cookies-7.txt", "secret");
  test::RunOptions o;
  o.env = {{"ZUVANT_DATA_DIR", (dir / "data").string()}, {"ZUVANT_DOWNLOADS", dir.path().string()}};
  const auto r = test::run_program(ZUVANT_PROGRAM, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("no window yet"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
}

}  // namespace
}  // namespace zuvant
