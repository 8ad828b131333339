/*
 * Exercises the File wrapper, the file helpers and FileLock in a temporary folder: positioned
 * writes through several handles, setting a length both ways, giving blocks back, renames that
 * refuse to replace, and a lock held by one open file at a time. Each test gets its own TempDir,
 * so nothing carries over between tests. A missing parent folder surfaces as ENOENT from every
 * opener.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

TEST(File, PositionedWritesFromSeveralHandles) {
  TempDir dir;
  const auto path = dir / "f";
  auto created = File::create(path, false);
  ASSERT_TRUE(created);
  // Sizing the file to 10 bytes first lets the two handles fill it in any order. Handle b writes
  // at offset 5 before a writes at 0, which shows that the offset, not the order of the writes,
  // places each piece.
  ASSERT_TRUE(created->reserve(10));
  auto a = File::open_for_writing(path);
  auto b = File::open_for_writing(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(write_at(*b, "world", 5));
  ASSERT_TRUE(write_at(*a, "hello", 0));
  EXPECT_EQ(read_text(path), "helloworld");
  EXPECT_EQ(File::open_for_writing(dir / "missing").error(), SystemError{ENOENT});
  EXPECT_EQ(File::open_for_reading(dir / "missing").error(), SystemError{ENOENT});
  EXPECT_EQ(File::create(dir / "missing" / "f", false).error(), SystemError{ENOENT});
}

TEST(File, ReserveSetsTheLengthBothWays) {
  TempDir dir;
  const auto path = dir / "f";
  write_text(path, "0123456789");
  auto f = File::open_for_writing(path);
  ASSERT_TRUE(f->reserve(4));
  EXPECT_EQ(read_text(path), "0123");
  ASSERT_TRUE(f->reserve(6));
  // Growing the file pads it with zero bytes, so the 6-byte result is "0123" followed by two NULs,
  // not the old "45".
  EXPECT_EQ(read_text(path), std::string("0123\0\0", 6));
  ASSERT_TRUE(f->reserve(0));
  EXPECT_EQ(read_text(path), "");
}

TEST(File, EmptyingGivesBackTheBlocks) {
  TempDir dir;
  const auto path = dir / "f";
  write_text(path, std::string(256 * 1024, 'x'));
  // If allocated_size gives no value, value_or(0) turns that into a failed check rather than an
  // exception.
  ASSERT_GT(allocated_size(path).value_or(0), 0u);
  EXPECT_TRUE(empty_file(path));
  EXPECT_EQ(zuvant::file_size(path), 0u);
  EXPECT_EQ(allocated_size(path), 0u);
  EXPECT_FALSE(empty_file(dir / "missing"));
}

TEST(File, RenameNeverReplaces) {
  TempDir dir;
  write_text(dir / "part", "new");
  write_text(dir / "taken", "old");
  auto r = rename_no_replace(dir / "part", dir / "taken");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SystemError{EEXIST});
  // The refused rename with EEXIST leaves both files exactly as they were.
  EXPECT_EQ(read_text(dir / "taken"), "old");
  EXPECT_EQ(read_text(dir / "part"), "new");
  ASSERT_TRUE(rename_no_replace(dir / "part", dir / "free"));
  EXPECT_EQ(read_text(dir / "free"), "new");
  EXPECT_FALSE(entry_exists(dir / "part"));
}

// The lock is held by one open file at a time, also within one process, through any name of
// the file; taking it never empties the file, and it is free again once given up.
TEST(File, LockIsHeldByOneOpenFileAtATime) {
  TempDir dir;
  const auto path = dir / "f.zuvant-part";
  auto first = FileLock::take(path);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->created());
  // A second handle opened without the lock can still write while the lock is held.
  ASSERT_TRUE(write_at(*File::open_for_writing(path), "bytes", 0));

  std::filesystem::create_symlink(path, dir / "link");
  // The path and a symlink to it are both refused with EWOULDBLOCK, because the lock belongs to
  // the file, not to the name used to reach it.
  for (const auto& name : {path, dir / "link"}) {
    auto second = FileLock::take(name);
    ASSERT_FALSE(second) << name;
    EXPECT_EQ(second.error(), SystemError{EWOULDBLOCK});
  }
  EXPECT_EQ(read_text(path), "bytes");
  EXPECT_TRUE(FileLock::take(dir / "other"));

  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::take(path));  // the lock went with the object
  moved.release();
  auto again = FileLock::take(path);
  ASSERT_TRUE(again) << again.error().text();
  // created() is false this time because the file was left in place by the first lock, and its
  // bytes survive the new take.
  EXPECT_FALSE(again->created());
  EXPECT_EQ(read_text(path), "bytes");
  again = FileLock::take(dir / "third");  // the lock it held goes when it is replaced
  EXPECT_TRUE(FileLock::take(path));

  EXPECT_EQ(FileLock::take(dir / "missing" / "f").error(), SystemError{ENOENT});
  // A folder cannot serve as a lock file and gives EISDIR.
  EXPECT_EQ(FileLock::take(dir.path()).error(), SystemError{EISDIR});
}

}  // namespace
}  // namespace zuvant
