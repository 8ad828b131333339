#include "engine/saved_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::read_text;
using test::TempDir;

// A failed write hands its error back and does not count as written: the next save writes,
// and only a text that was written keeps older ones out.
TEST(SavedFile, AFailedWriteIsReturnedAndTheNextSaveTriesAgain) {
  TempDir dir;
  SavedFile file;
  const auto path = dir / "later" / "downloads.json";
  const uint64_t first = file.next_order();
  const uint64_t second = file.next_order();
  EXPECT_EQ(file.write(path, second, "second"), std::unexpected(SystemError{ENOENT}));
  std::filesystem::create_directory(dir / "later");
  EXPECT_TRUE(file.write(path, first, "first"));
  EXPECT_EQ(read_text(path), "first");
  EXPECT_TRUE(file.write(path, second, "second"));
  EXPECT_EQ(read_text(path), "second");
  EXPECT_TRUE(file.write(path, first, "first"));
  EXPECT_EQ(read_text(path), "second");
}

}  // namespace
}  // namespace zuvant
