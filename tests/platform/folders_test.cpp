/*
 * Checks how the program's folders are chosen from a fake environment: the data folder, the base
 * download folder and the extension folder beside the executable. It also checks how time points
 * become whole Unix seconds.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace zuvant {
namespace {

using test::fake_env;

// A set, non-empty ZUVANT_DATA_DIR wins outright, even when it is relative. Otherwise the data
// folder is "Zuvant Downloader" under the XDG data home, which itself falls back to HOME.
TEST(Folders, DataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {{{"ZUVANT_DATA_DIR", "/t/data"}, {"HOME", "/h"}}, "/t/data"},
      // Set but empty: test mode, but the usual folder, never the working folder.
      {{{"ZUVANT_DATA_DIR", ""}, {"HOME", "/h"}}, "/h/.local/share/Zuvant Downloader"},
      {{{"ZUVANT_DATA_DIR", "rel"}}, "rel"},
      {{{"HOME", "/h"}}, "/h/.local/share/Zuvant Downloader"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "/x/Zuvant Downloader"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir(fake_env(c.env)), std::filesystem::path(c.want));
  // Test mode depends on ZUVANT_DATA_DIR being present, not on its value; an empty value already
  // counts.
  EXPECT_TRUE(test_mode(fake_env({{"ZUVANT_DATA_DIR", ""}})));
  EXPECT_FALSE(test_mode(fake_env({{"HOME", "/h"}})));
}

TEST(Folders, BaseDownloadFolder) {
  EXPECT_EQ(base_download_dir(fake_env({{"ZUVANT_DOWNLOADS", "/dl"}, {"HOME", "/h"}})),
            std::filesystem::path("/dl"));
  // No download folder at all: the data folder stands in.
  EXPECT_EQ(base_download_dir(fake_env({{"HOME", "/nonexistent-home"}, {"ZUVANT_DATA_DIR", "/t"}})),
            std::filesystem::path("/t"));
}

TEST(Folders, ExtensionFolderIsBesideTheProgram) {
  const auto dir = extension_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), "extension");
  // The extension folder's parent is the folder that holds the test binary.
  EXPECT_TRUE(std::filesystem::exists(dir->parent_path() / "zuvant_tests"));
}

TEST(Folders, UnixSeconds) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch), 0u);
  // Time points are cut down to whole seconds, so 1.9999999 s gives 1.
  EXPECT_EQ(unix_seconds(epoch + nanoseconds(1'999'999'900)), 1u);
  EXPECT_EQ(unix_seconds(epoch - nanoseconds(1)), 0u);
  // Any time before the epoch gives 0, not a negative or wrapped value.
  EXPECT_EQ(unix_seconds(epoch - seconds(5)), 0u);
  EXPECT_EQ(unix_seconds(epoch + seconds(1765650000)), 1765650000u);
  EXPECT_GT(unix_now(), 1765650000u);
}

}  // namespace
}  // namespace zuvant
