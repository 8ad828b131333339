#include "engine/job_end.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/xattr.h"
#include "support/engine.h"
#include "support/missing_part.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::TempDir;

TEST(JobEnd, LeftoverNames) {
  struct Case {
    const char* name;
    bool leftover;            // of a job that downloads without converting
    bool leftover_converted;  // of a job that converts what it downloads
  };
  const Case cases[] = {
      {"clip.mp4.part", true, true},
      {"clip.f137.mp4.part-Frag3", true, true},
      {"clip.f137.mp4.part-Frag3.part", true, true},
      {"clip.ytdl", true, true},
      {"clip.part", true, true},
      {"clip.temp.mp4", true, true},
      {"clip.f137.temp.mp4", true, true},
      {"clip.en.vtt.part", true, true},
      // The source and the unfinished result of a conversion.
      {"clip.m4a", false, true},
      {"clip.mp3", false, true},
      {"clip.f137.mp4", false, false},
      {"clip.en.vtt", false, false},
      {"Clip.mp4.part", false, false},
      {"clip.mp4.zuvant-part", false, false},
      {"clip.mp4.zuvant-state", false, false},
      {"clip.part1.rar", false, false},
      {"clip.mp4.part-Fragment", false, false},
      {"clip.mp4.part-Frag", false, false},
      {"clipper.mp4.part", false, false},
      {"clip", false, false},
      {"clip.", false, false},
      {"clip..part", false, false},
      // Pieces never hold a space: these are files of a job named "clip. Robot" or the like.
      {"clip. Robot.unknown_video.part", false, false},
      {"clip. Robot.mp3", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_leftover_file(c.name, "clip", false), c.leftover) << c.name;
    EXPECT_EQ(is_leftover_file(c.name, "clip", true), c.leftover_converted) << c.name;
  }
}

// A failed job removes its own leftovers only: never a folder, a file of another name, or a file
// that a longer (or the same) name of another job of the folder also matches.
TEST(JobEnd, RemovesOnlyItsOwnLeftovers) {
  struct Case {
    const char* what;
    std::vector<std::string> beside;
    std::set<std::string> left;
  };
  const std::set<std::string> others = {"clip.f137.mp4", "clip.mp4.zuvant-part", "other.mp4.part",
                                        "clip.dir.part", "clip. Robot.mp4.part"};
  const auto with = [&](std::initializer_list<const char*> more) {
    auto left = others;
    left.insert(more.begin(), more.end());
    return left;
  };
  const Case cases[] = {
      {"alone", {}, others},
      {"beside shorter names", {"cli", "other"}, others},
      {"beside a longer name that owns some", {"clip.x"}, with({"clip.x.mp4.part"})},
      {"beside the same name", {"clip"}, with({"clip.mp4.part", "clip.ytdl", "clip.x.mp4.part"})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* name : {"clip.mp4.part", "clip.ytdl", "clip.f137.mp4", "clip.mp4.zuvant-part",
                             "other.mp4.part", "clip. Robot.mp4.part", "clip.x.mp4.part"}) {
      test::write_text(dir / name, "x");
    }
    std::filesystem::create_directory(dir / "clip.dir.part");
    Job job = test::make_job(1);
    job.folder = dir.path().string();
    job.name = "clip";
    remove_leftovers(job, c.beside);
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      left.insert(e.path().filename());
    }
    EXPECT_EQ(left, c.left) << c.what;
  }
}

TEST(JobEnd, DownloadMark) {
  TempDir dir;
  const auto file = dir / "clip.mp4";
  test::write_text(file, "x");
  if (!set_file_attribute(file, "user.probe", "1"))
    SKIP_OR_FAIL_UNDER_CI("no extended attributes here");
  Job job =
      test::make_job(1, JobState::Downloading, "https://user:pass@example.org/a/clip.mp4?x=1");
  job.headers = {{"User-Agent", "UA"}, {"REFERER", "https://example.org/page\r\nX: y"}};
  write_download_mark(job, file);
  EXPECT_EQ(file_attribute(file, "user.xdg.origin.url"), "https://example.org/a/clip.mp4?x=1");
  EXPECT_EQ(file_attribute(file, "user.xdg.referrer.url"), "https://example.org/pageX: y");
  EXPECT_FALSE(std::filesystem::exists(dir / "clip.mp4:Zone.Identifier"));

  const auto plain = dir / "plain";
  test::write_text(plain, "x");
  job.headers.clear();
  write_download_mark(job, plain);
  EXPECT_TRUE(file_attribute(plain, "user.xdg.origin.url"));
  EXPECT_EQ(file_attribute(plain, "user.xdg.referrer.url"), std::nullopt);
}

}  // namespace
}  // namespace zuvant
