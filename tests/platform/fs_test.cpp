/*
 * Exercises the filesystem helpers in throwaway folders. It covers atomic and private writes,
 * bounded reads of regular files, private and umask-governed folder creation, absolute paths and
 * folder keys, file extensions and the never-open rule, unique folders, and removal of folder
 * trees without following links. Two tests change process-wide state, the umask and the working
 * folder, and put it back before their checks, so later tests see the usual values.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::TempDir;

// Masks st_mode with 07777, which keeps the permission, setuid, setgid and sticky bits and drops
// the file type, so results compare directly with values such as 0600. If stat fails, the check
// reports the path and the zeroed struct yields 0.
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
  // The replaced file is private (0600), and a single entry in the folder shows that no temporary
  // file was left beside it.
  EXPECT_EQ(mode_of(dir / "f.json"), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_EQ(write_file_atomic(dir / "missing" / "f.json", "x"),
            std::unexpected(SystemError{ENOENT}));
  // A folder in the way: the rename fails, and no temporary file is left.
  std::filesystem::create_directory(dir / "taken");
  test::write_text(dir / "taken" / "inside", "");
  // A folder standing at the target makes the final rename fail with EISDIR; two entries
  // afterwards mean only f.json and the folder remain.
  EXPECT_EQ(write_file_atomic(dir / "taken", "x"), std::unexpected(SystemError{EISDIR}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Fs, ReadFileOnlyReadsRegularFiles) {
  TempDir dir;
  EXPECT_EQ(read_file(dir / "none"), std::nullopt);
  // A folder is not a regular file and reads as nullopt. An empty file reads as an empty string,
  // which is different from nullopt.
  EXPECT_EQ(read_file(dir.path()), std::nullopt);
  test::write_text(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(Fs, PrivateFolderWithParents) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "data";
  ASSERT_TRUE(make_private_dir(target));
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);   // parents made here are private too
  EXPECT_TRUE(make_private_dir(target));  // already there
  // A trailing separator is accepted and makes folder x.
  EXPECT_TRUE(make_private_dir(dir / "x/"));
  EXPECT_EQ(mode_of(dir / "x"), 0700u);
  test::write_text(dir / "file", "");
  // A regular file at the target is refused rather than taken as a folder that is already there.
  EXPECT_FALSE(make_private_dir(dir / "file"));
}

TEST(Fs, FoldersWithParentsTakeTheUmasksPermissions) {
  TempDir dir;
  test::write_text(dir / "file", "");
  // Under umask 027 the 0750 expected below is what a 0777 request becomes: group write and every
  // bit for others are cleared.
  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(make_dirs(dir / "a" / "b" / "c"));
  EXPECT_TRUE(make_dirs(dir / "a" / "b" / "c"));  // already there
  EXPECT_TRUE(make_dirs(dir / "x/"));
  const struct {
    std::filesystem::path path;
    std::string expected;
  } refused[] = {
      {dir / "file", "Not a directory"},
      {dir / "file" / "sub", "Not a directory"},
      {"", "Invalid argument"},
  };
  // Each refusal carries the system's message: a file in the way or in the middle of the path
  // gives "Not a directory", and an empty path gives "Invalid argument".
  for (const auto& c : refused) {
    const auto made = make_dirs(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().text(), c.expected) << c.path;
  }
  ::umask(old_mask);
  // Intermediate folders, such as a, get the same umask-derived 0750 as the last folder.
  EXPECT_EQ(mode_of(dir / "a"), 0750u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0750u);
  EXPECT_EQ(mode_of(dir / "x"), 0750u);
}

TEST(Fs, AbsolutePathsStandUnderTheWorkingFolder) {
  const auto cwd = working_folder();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, std::filesystem::current_path());
  EXPECT_EQ(absolute_path("a/b"), *cwd / "a/b");
  // An absolute path comes back untouched, with ".." kept and not resolved.
  EXPECT_EQ(absolute_path("/x/../y"), std::filesystem::path("/x/../y"));
  EXPECT_EQ(absolute_path(""), std::nullopt);

  // A working folder that was removed cannot be read: a relative path has no absolute form.
  TempDir dir;
  std::filesystem::create_directories(dir / "gone");
  ASSERT_EQ(::chdir((dir / "gone").c_str()), 0);
  std::filesystem::remove(dir / "gone");
  // All three results are taken while the working folder is removed, and the checks wait until
  // chdir has restored it.
  const auto unreadable = working_folder();
  const auto relative = absolute_path("a");
  const auto absolute = absolute_path("/a");
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
  EXPECT_EQ(unreadable, std::nullopt);
  EXPECT_EQ(relative, std::nullopt);
  // An absolute path needs no working folder, so it still resolves.
  EXPECT_EQ(absolute, std::filesystem::path("/a"));
}

TEST(Fs, NewPrivateFileReplacesALinkWithoutFollowingIt) {
  TempDir dir;
  test::write_text(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "cookies");
  // The link itself is replaced by a new regular file; the file it pointed to keeps "keep".
  ASSERT_TRUE(write_new_private_file(dir / "cookies", "secret"));
  EXPECT_EQ(test::read_text(dir / "target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "cookies"));
  EXPECT_EQ(test::read_text(dir / "cookies"), "secret");
  EXPECT_EQ(mode_of(dir / "cookies"), 0600u);
  EXPECT_FALSE(write_new_private_file(dir / "missing" / "cookies", "x"));
}

TEST(Fs, PlainFileReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  test::write_text(dir / "small", "12345");
  std::filesystem::create_symlink(dir / "small", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // never waited on
  const struct {
    std::string name;
    size_t limit;
    std::optional<std::string> expected;
  } cases[] = {
      {"small", 5, "12345"},      {"small", 4, std::nullopt}, {"link", 10, std::nullopt},
      {"fifo", 10, std::nullopt}, {"", 10, std::nullopt},     {"none", 10, std::nullopt},
  };
  // The limit is inclusive: 5 bytes under a limit of 5 are read, but under 4 they give nullopt. A
  // symlink, a fifo, the folder itself (the empty name) and a missing file all give nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(read_plain_file(dir / c.name, c.limit), c.expected) << c.name << " " << c.limit;
  }
}

TEST(Fs, FileExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/video.MP4", "mp4"},    {"/a/.profile", ""},
      {"/a/noext", ""},           {"/a.b/noext", ""},
      {"/a/x.TAR.GZ", "gz"},      {"/a/\xC3\x89T\xC3\x89.\xC3\x89XE", "\xC3\xA9xe"},
      {"x.\xFF", "\xEF\xBF\xBD"},
  };
  // The extension is what follows the last dot of the file name alone, lower-cased. A leading dot,
  // as in ".profile", does not start an extension, and a dot in a parent folder never counts.
  // "x.TAR.GZ" gives "gz", an upper-case UTF-8 extension is lower-cased as UTF-8, and an invalid
  // byte comes back as U+FFFD.
  for (const auto& [path, want] : cases) EXPECT_EQ(file_extension(path), want) << path;
}

// Programs, scripts, installers and launchers are never opened, by their extension in any case
// or by an execute permission bit; anything else may be.
TEST(Fs, NeverOpened) {
  TempDir dir;
  const struct {
    std::string name;
    mode_t mode;
    bool never;
  } cases[] = {
      {"video.MP4", 0644, false}, {"setup.EXE", 0644, true},
      {"link.lnk", 0644, true},   {"app.desktop", 0644, true},
      {"install.Sh", 0644, true}, {"x.AppImage", 0644, true},
      {"tool", 0755, true},       {"plain.txt", 0744, true},
      {"notes.txt", 0644, false}, {"archive.tar.gz", 0644, false},
  };
  // "plain.txt" at 0744 is refused for its owner execute bit alone, while "notes.txt" at 0644 is
  // allowed.
  for (const auto& c : cases) {
    test::write_text(dir / c.name, "x");
    ASSERT_EQ(::chmod((dir / c.name).c_str(), c.mode), 0);
    EXPECT_EQ(never_open(dir / c.name), c.never) << c.name;
  }
  // A folder is judged by its name alone; a file that is not there too.
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory(dir / "scripts.sh");
  EXPECT_FALSE(never_open(dir / "folder"));
  EXPECT_TRUE(never_open(dir / "scripts.sh"));
  // For a missing file only the name counts: the .deb is refused and the .zip is allowed.
  EXPECT_TRUE(never_open(dir / "missing.deb"));
  EXPECT_FALSE(never_open(dir / "missing.zip"));
}

TEST(Fs, ExecutableFilesAreRegularFilesWithAnExecuteBit) {
  TempDir dir;
  const struct {
    std::string name;
    mode_t mode;
    bool expected;
  } cases[] = {{"plain", 0644, false}, {"own", 0700, true}, {"others", 0601, true}};
  // Any one execute bit is enough, whether the owner's (0700) or only others' (0601).
  for (const auto& c : cases) {
    test::write_text(dir / c.name, "x");
    ASSERT_EQ(::chmod((dir / c.name).c_str(), c.mode), 0);
    EXPECT_EQ(is_executable_file(dir / c.name), c.expected) << c.name;
  }
  std::filesystem::create_symlink(dir / "own", dir / "link");
  // A symlink to an executable file counts. The folder does not count, though it has execute bits.
  EXPECT_TRUE(is_executable_file(dir / "link"));
  EXPECT_FALSE(is_executable_file(dir.path()));
}

TEST(Fs, PathsFromAndToText) {
  EXPECT_EQ(path_from_text("/a/b"), std::filesystem::path("/a/b"));
  // A text with an embedded NUL cannot name a path and gives nullopt.
  EXPECT_EQ(path_from_text(std::string_view("/a\0b", 4)), std::nullopt);
  EXPECT_EQ(path_text(std::filesystem::path("/d/caf\xC3\xA9")), "/d/caf\xC3\xA9");
  // Bytes that are not valid UTF-8 come back as the U+FFFD replacement character.
  EXPECT_EQ(path_text(std::filesystem::path("/d/\xFF")), "/d/\xEF\xBF\xBD");
}

// A folder is known by what it is on the disk: every spelling of one folder (through a link,
// "..", "." or doubled separators) gives one key, whether the folder exists yet or not, and two
// folders never share one.
TEST(Fs, FolderKeysTellFoldersApartByWhatTheyAre) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directory_symlink("real/sub", dir / "rel");
  fs::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::string a, b;
    bool same;
  };
  // Some of these outcomes are not obvious. "link/.." follows the link first, so it names the
  // temporary folder rather than real. Names that differ only in letter case are different
  // folders. "loop" points at itself, so nothing under it matches a real folder.
  const Case cases[] = {
      {"real", "link", true},
      {"real", "real/../real", true},
      {"real", "real/./", true},
      {"real", "link//", true},
      {"real/sub", "rel", true},
      {"real/sub", "link/sub/../sub", true},
      {"real", "link/sub/..", true},
      // Not made yet: known by the nearest folder that exists.
      {"real/New", "link/New", true},
      {"real/New/Deeper", "link/./New//Deeper/", true},
      {"real/x", "link/missing/../x", true},
      {"real/New", "real/new", false},
      {"real", "other", false},
      {"real/New", "other/New", false},
      {"real", "real/sub", false},
      {"link", "link/..", false},
      {"loop/x", "real/x", false},
  };
  // The names are joined as plain text after a trailing "/", so spellings with "//" and "./" reach
  // folder_key exactly as written.
  const std::string base = dir.path().string() + "/";
  for (const auto& c : cases) {
    EXPECT_EQ(folder_key(base + c.a) == folder_key(base + c.b), c.same) << c.a << " | " << c.b;
  }
  const std::string real = fs::canonical(dir / "real").string();
  // A part that does not exist yet is kept as spelled after the canonical form of the nearest
  // existing folder, and the trailing slash is dropped.
  EXPECT_EQ(folder_key(base + "link/New/"), real + "/New");
  EXPECT_EQ(folder_key(base + "link/../link/sub/../.."), fs::canonical(dir.path()).string());
  // A relative text resolves against the working folder.
  EXPECT_EQ(folder_key("."), fs::canonical(fs::current_path()).string());
  // A text that names no path never matches one that does.
  EXPECT_NE(folder_key(std::string("/a\0b", 4)), folder_key("/a"));
}

TEST(Fs, KeepBrokenMovesTheFileAside) {
  TempDir dir;
  test::write_text(dir / "downloads.json.broken", "old");
  test::write_text(dir / "downloads.json", "new");
  // An existing .broken file is replaced, so the older "old" copy is lost and "new" takes its
  // place.
  keep_broken(dir / "downloads.json");
  EXPECT_FALSE(file_exists(dir / "downloads.json"));
  EXPECT_EQ(read_file(dir / "downloads.json.broken"), "new");
}

TEST(Fs, UniqueFoldersAreNewAndPrivate) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // Each name is the prefix plus six characters, and twenty calls giving twenty distinct names
    // show that no name is handed out twice.
    const auto name = make_unique_folder(dir.path(), ".zuvant-job-");
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->starts_with(".zuvant-job-")) << *name;
    EXPECT_EQ(name->size(), std::string_view(".zuvant-job-").size() + 6) << *name;
    EXPECT_TRUE(is_plain_folder(dir / *name));
    EXPECT_EQ(mode_of(dir / *name), 0700u);
    names.insert(*name);
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(make_unique_folder(dir / "missing", "x-"), std::unexpected(SystemError{ENOENT}));

  test::write_text(dir / "file", "");
  std::filesystem::create_directory_symlink(dir.path(), dir / "link");
  // is_plain_folder is false for a file, for a symlink to a folder and for a missing path.
  EXPECT_FALSE(is_plain_folder(dir / "file"));
  EXPECT_FALSE(is_plain_folder(dir / "link"));
  EXPECT_FALSE(is_plain_folder(dir / "none"));
}

// A folder goes with everything in it, at any depth, and nothing outside it: a link inside goes
// as a link, what it points to stays.
TEST(Fs, RemovingAFolderTreeNeverFollowsALink) {
  struct Case {
    const char* what;
    std::string name;
    enum { Tree, Link, File, None } there;
    bool result;
  };
  const Case cases[] = {
      {"a tree", "work", Case::Tree, true},
      {"no such folder", "work", Case::None, true},
      {"a link to a folder in its place", "work", Case::Link, false},
      {"a file in its place", "work", Case::File, false},
      {"a name with a slash", "sub/work", Case::Tree, false},
      {"the parent", "..", Case::Tree, false},
      {"no name", "", Case::Tree, false},
  };
  // Each case builds a fresh tree. The "outside" folder can be reached only through links inside
  // the target, so finding "kept" intact proves those links were removed and not followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto parent = dir / "parent";
    const auto outside = dir / "outside";
    std::filesystem::create_directories(outside / "deep");
    test::write_text(outside / "deep" / "kept", "x");
    std::filesystem::create_directories(parent / "sub");
    // A name with a slash names a tree below "sub", which stays.
    const auto target = parent / (c.name == "sub/work" ? "sub/work" : "work");
    switch (c.there) {
      case Case::Tree:
        std::filesystem::create_directories(target / "a" / "b" / "c");
        test::write_text(target / "a" / "b" / "c" / "piece", "x");
        test::write_text(target / "piece", "x");
        std::filesystem::create_directory_symlink(outside, target / "a" / "link");
        std::filesystem::create_symlink(outside / "deep" / "kept", target / "file-link");
        break;
      case Case::Link:
        std::filesystem::create_directory_symlink(outside, target);
        break;
      case Case::File:
        test::write_text(target, "x");
        break;
      case Case::None:
        break;
    }
    // The name must be a single entry directly inside parent. A missing folder still counts as
    // success, while a link, a file, a name with a slash, ".." or an empty name are refused.
    EXPECT_EQ(remove_folder_tree(parent, c.name), c.result);
    // symlink_status keeps a link that was left in place from being followed, so it still counts
    // as left.
    const bool left = std::filesystem::exists(std::filesystem::symlink_status(target));
    // Something is left exactly when the removal was refused and something stood at the target.
    EXPECT_EQ(left, !c.result && c.there != Case::None);
    EXPECT_EQ(test::read_text(outside / "deep" / "kept"), "x");
    // The "sub" folder must survive every case, including "sub/work", whose tree lies below it.
    EXPECT_TRUE(std::filesystem::is_directory(parent / "sub"));
  }
}

}  // namespace
}  // namespace zuvant
