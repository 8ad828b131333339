#include "engine/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::fake_env;
using test::TempDir;

namespace fs = std::filesystem;

void make_program(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  test::write_text(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

TEST(Tools, OrderOfPlaces) {
  TempDir dir;
  const auto app = dir / "app";
  const auto program = app / "zuvant-downloader";
  const auto path1 = dir / "path1";
  const auto path2 = dir / "path2";
  const auto home = dir / "home";
  fs::create_directories(home);
  const auto env =
      fake_env({{"PATH", path1.string() + ":" + path2.string()}, {"HOME", home.string()}});

  // Each place is planted in turn, from the last to the first; each time it takes over.
  const fs::path places[] = {
      home / ".local" / "bin" / "yt-dlp", path2 / "yt-dlp",         path1 / "yt-dlp",
      app / "resources" / "yt-dlp",       app / "tools" / "yt-dlp", app / "yt-dlp"};
  EXPECT_EQ(find_tool("yt-dlp", env, program), std::nullopt);
  for (const auto& place : places) {
    make_program(place);
    EXPECT_EQ(find_tool("yt-dlp", env, program), place);
  }
  // Without the program's own path its folders are not looked at.
  EXPECT_EQ(find_tool("yt-dlp", env, std::nullopt), path1 / "yt-dlp");
}

TEST(Tools, OnlyExecutableFilesCount) {
  TempDir dir;
  const auto a = dir / "a", b = dir / "b", c = dir / "c", d = dir / "d";
  fs::create_directories(a / "ffmpeg");                                        // a folder
  make_program(b / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directories(c);
  fs::create_symlink(d / "ffmpeg", c / "ffmpeg");  // a link to a program: that program counts
  make_program(d / "ffmpeg");
  const auto env = fake_env(
      {{"PATH", a.string() + ":" + b.string() + ":" + c.string()}, {"HOME", dir.path().string()}});
  EXPECT_EQ(find_tool("ffmpeg", env, std::nullopt), c / "ffmpeg");
}

TEST(Tools, RelativeAndEmptyPathEntriesAreSkipped) {
  TempDir dir;
  // A program planted in the working folder and in a relative folder.
  make_program(dir / "yt-dlp");
  make_program(dir / "bin" / "yt-dlp");
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto home = dir / "home";
  fs::create_directories(home);
  const auto found = find_tool(
      "yt-dlp",
      fake_env({{"PATH", ":.:bin::" + (dir / "none").string() + ":"}, {"HOME", home.string()}}),
      std::nullopt);
  fs::current_path(cwd);
  EXPECT_EQ(found, std::nullopt);
}

TEST(Tools, NothingSet) {
  TempDir dir;
  EXPECT_EQ(find_tool("yt-dlp", fake_env({{"HOME", dir.path().string()}}), std::nullopt),
            std::nullopt);
}

}  // namespace
}  // namespace zuvant
