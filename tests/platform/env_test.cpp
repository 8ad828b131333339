/*
 * Checks how the environment helpers choose the XDG folders, the home folder, the download folder
 * and the running program's path. Each check builds its own environment through fake_env, so the
 * process's real variables take part only where HOME is left out on purpose.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::fake_env;
using test::TempDir;

// An XDG variable counts only when it holds an absolute path. A relative value such as "rel" or an
// empty one falls back to the HOME default, so "rel" still gives "/h/.local/share".
TEST(Env, XdgFoldersNeedAbsolutePaths) {
  EXPECT_EQ(user_data_home(fake_env({{"HOME", "/h"}})), std::filesystem::path("/h/.local/share"));
  EXPECT_EQ(user_data_home(fake_env({{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}})),
            std::filesystem::path("/x"));
  EXPECT_EQ(user_data_home(fake_env({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}})),
            std::filesystem::path("/h/.local/share"));
  EXPECT_EQ(user_config_home(fake_env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}})),
            std::filesystem::path("/h/.config"));
  // Without HOME the password database names the home folder.
  const auto home = home_dir(fake_env({}));
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->is_absolute());
}

TEST(Env, DownloadFolderFromUserDirs) {
  struct Case {
    const char* file;  // content of user-dirs.dirs, or null for none
    bool make_downloads;
    const char* want;  // relative to home when it does not begin with '/'; "" for none
  };
  // The cases cover these rules: "$HOME" expands to the home folder; a backslash-escaped space
  // becomes a plain space; the last XDG_DOWNLOAD_DIR line wins, so "a" then "b" gives "b"; a
  // relative value is ignored in favour of an existing Downloads folder; with neither a file nor
  // that folder the result is nullopt.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", false, "Telechargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", false,
       "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My\\ Files\"\n", false, "My Files"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", true, "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", false, "b"},
      {nullptr, true, "Downloads"},
      {nullptr, false, ""},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps one case's user-dirs.dirs or Downloads folder from leaking
    // into the next.
    TempDir home;
    if (c.file) {
      std::filesystem::create_directories(home / ".config");
      test::write_text(home / ".config" / "user-dirs.dirs", c.file);
    }
    if (c.make_downloads) std::filesystem::create_directories(home / "Downloads");
    const auto got = user_download_dir(fake_env({{"HOME", home.path().string()}}));
    if (std::string_view(c.want).empty()) {
      EXPECT_EQ(got, std::nullopt) << (c.file ? c.file : "no file");
    } else {
      // A want beginning with '/' is taken as it stands; any other want is joined to the temporary
      // home, so "b" becomes home/b.
      const std::filesystem::path want =
          c.want[0] == '/' ? std::filesystem::path(c.want) : home / c.want;
      EXPECT_EQ(got, want) << (c.file ? c.file : "no file");
    }
  }
}

// current_exe names this very test binary, so its file name is the test target's own.
TEST(Env, CurrentExeIsThisTest) {
  const auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "zuvant_tests");
}

}  // namespace
}  // namespace zuvant
