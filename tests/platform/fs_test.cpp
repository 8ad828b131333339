#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Fs, AtomicWriteReplacesAndLeavesNothingElse) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "f.json", "one"));
  ASSERT_TRUE(write_file_atomic(dir / "f.json", "second"));
  EXPECT_EQ(read_file(dir / "f.json"), "second");
  EXPECT_EQ(mode_of(dir / "f.json"), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "f.json", "x"));
}

TEST(Fs, ReadFileOnlyReadsRegularFiles) {
  TempDir dir;
  EXPECT_EQ(read_file(dir / "none"), std::nullopt);
  EXPECT_EQ(read_file(dir.path()), std::nullopt);
  test::write_text(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(Fs, PrivateFolderWithParents) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "data";
  ASSERT_TRUE(make_private_dir(target));
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_TRUE(make_private_dir(target));  // already there
  EXPECT_TRUE(make_private_dir(dir / "x/"));
  EXPECT_EQ(mode_of(dir / "x"), 0700u);
  test::write_text(dir / "file", "");
  EXPECT_FALSE(make_private_dir(dir / "file"));
}

TEST(Fs, PathsFromAndToText) {
  EXPECT_EQ(path_from_text("/a/b"), std::filesystem::path("/a/b"));
  EXPECT_EQ(path_from_text(std::string_view("/a\0b", 4)), std::nullopt);
  EXPECT_EQ(path_text(std::filesystem::path("/d/caf\xC3\xA9")), "/d/caf\xC3\xA9");
  EXPECT_EQ(path_text(std::filesystem::path("/d/\xFF")), "/d/\xEF\xBF\xBD");
}

TEST(Fs, KeepBrokenMovesTheFileAside) {
  TempDir dir;
  test::write_text(dir / "downloads.json.broken", "old");
  test::write_text(dir / "downloads.json", "new");
  keep_broken(dir / "downloads.json");
  EXPECT_FALSE(file_exists(dir / "downloads.json"));
  EXPECT_EQ(read_file(dir / "downloads.json.broken"), "new");
}

}  // namespace
}  // namespace zuvant
