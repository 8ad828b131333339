#include "update/update_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace zuvant {
namespace {

namespace fs = std::filesystem;

// The start-up clean-up removes exactly the files noted in the record that are still the files
// noted, never the program's own pair, and nothing whose name merely looks like an update's.
TEST(UpdateRecord, RemovesExactlyTheNotedFiles) {
  test::TempDir dir;
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  const auto record = dir / "update-files";
  const auto program = bin / "zuvant-downloader";
  const auto own_module = bin / "zuvant-shell-0.3.4.so";
  const fs::path keep[] = {program, own_module};
  const auto note = [&](const fs::path& path) {
    ASSERT_TRUE(note_update_file(record, path)) << path;
  };
  struct Case {
    std::string name;
    fs::path path;
    std::function<void(const fs::path&)> prepare;
    bool removed;
  };
  const auto noted = [&](const fs::path& path) {
    test::write_text(path, "ours");
    note(path);
  };
  const auto not_noted = [](const fs::path& path) { test::write_text(path, "the user's"); };
  const std::vector<Case> cases = {
      {"a noted temporary file", bin / ".zuvant-downloader.update-Ab12Cd", noted, true},
      {"the noted module of the old version", bin / "zuvant-shell-0.3.3.so", noted, true},
      {"a noted name with a line break and bytes that are not UTF-8",
       bin / ".zuvant-downloader.update-\n\xff\xfe", noted, true},
      {"a module of another version that the user put there", bin / "zuvant-shell-0.1.0.so",
       not_noted, false},
      {"a file of the user's shaped as a temporary file", bin / ".zuvant-downloader.update-abc123",
       not_noted, false},
      {"a file of the user's shaped as a module's temporary file",
       bin / ".zuvant-shell-0.3.9.so.update-x9Y8z7", not_noted, false},
      {"another file under a noted name",
       bin / ".zuvant-shell-0.3.4.so.update-Qq11Zz",
       [&](const fs::path& path) {
         noted(path);
         fs::remove(path);
         test::write_text(path, "the user's");
       },
       false},
      {"a link under a noted name",
       bin / ".zuvant-downloader.update-Lnk123",
       [&](const fs::path& path) {
         noted(path);
         const auto target = dir / "target";
         fs::rename(path, target);
         fs::create_symlink(target, path);
       },
       false},
      {"a folder under a noted name",
       bin / ".zuvant-downloader.update-Dir123",
       [&](const fs::path& path) {
         noted(path);
         fs::remove(path);
         fs::create_directory(path);
       },
       false},
      {"the running program file, noted", program, noted, false},
      {"the running version's module, noted", own_module, noted, false},
  };
  for (const auto& c : cases) c.prepare(c.path);
  // A noted file that is gone already is no failure.
  noted(bin / ".zuvant-downloader.update-Gone12");
  fs::remove(bin / ".zuvant-downloader.update-Gone12");

  remove_noted_update_files(record, keep);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(bin / ".zuvant-downloader.update-Lnk123"));
  EXPECT_EQ(test::read_text(dir / "target"), "ours");
  EXPECT_TRUE(fs::is_directory(bin / ".zuvant-downloader.update-Dir123"));
  EXPECT_FALSE(fs::exists(record));
  // Without a record nothing is removed, and no record is made.
  test::write_text(bin / "zuvant-shell-0.3.2.so", "m");
  remove_noted_update_files(record, keep);
  EXPECT_TRUE(fs::exists(bin / "zuvant-shell-0.3.2.so"));
  EXPECT_FALSE(fs::exists(record));
}

// A note that the updater drops (it removed or moved the file itself) removes nothing later, and
// the record goes with its last note; a path noted again takes its new file's identity.
TEST(UpdateRecord, ForgottenNotesRemoveNothing) {
  test::TempDir dir;
  const auto record = dir / "update-files";
  const auto a = dir / ".a.update-AAAAAA";
  const auto b = dir / ".b.update-BBBBBB";
  test::write_text(a, "a");
  test::write_text(b, "b");
  ASSERT_TRUE(note_update_file(record, a));
  ASSERT_TRUE(note_update_file(record, b));
  forget_update_file(record, a);
  const auto identity = file_identity(b);
  ASSERT_TRUE(identity);
  EXPECT_EQ(read_update_record(record), (std::vector<NotedFile>{{b, *identity}}));
  forget_update_file(record, b);
  EXPECT_FALSE(fs::exists(record));
  // Noted by the identity of a file that is still elsewhere, as before a rename into place.
  const auto placed = dir / "placed";
  ASSERT_TRUE(note_update_file(record, placed, *identity));
  fs::rename(b, placed);
  // Noting a file that does not exist fails and leaves the record as it was.
  EXPECT_FALSE(note_update_file(record, dir / "missing"));
  remove_noted_update_files(record, {});
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(placed));
  EXPECT_FALSE(fs::exists(record));
}

// A damaged record removes nothing but what its whole lines name.
TEST(UpdateRecord, DamagedLinesAreSkipped) {
  test::TempDir dir;
  const auto record = dir / "update-files";
  const auto noted = dir / "noted";
  const auto other = dir / "other";
  test::write_text(noted, "n");
  test::write_text(other, "o");
  ASSERT_TRUE(note_update_file(record, noted));
  const auto id = file_identity(other);
  ASSERT_TRUE(id);
  const std::string dev = std::to_string(id->device), ino = std::to_string(id->inode);
  std::string hex;
  for (const unsigned char ch : other.string()) {
    hex += "0123456789abcdef"[ch >> 4];
    hex += "0123456789abcdef"[ch & 0xf];
  }
  const std::string lines[] = {
      dev + " " + ino,                          // no path
      dev + " " + ino + " " + hex + "0",        // half a byte
      dev + " " + ino + " " + hex + "zz",       // not hexadecimal
      dev + " -" + ino + " " + hex,             // a sign
      dev + "  " + ino + " " + hex,             // two spaces
      dev + " " + ino + "x " + hex,             // a letter in the number
      dev + " " + ino + " " + hex + "00",       // a NUL byte in the path
  };
  std::string text = test::read_text(record);
  for (const auto& line : lines) text += line + "\n";
  test::write_text(record, text);
  remove_noted_update_files(record, {});
  EXPECT_FALSE(fs::exists(noted));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace zuvant
