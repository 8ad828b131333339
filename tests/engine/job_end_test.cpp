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
  const std::pair<const char*, bool> cases[] = {
      {"clip.mp4.part", true},
      {"clip.f137.mp4.part-Frag3", true},
      {"clip.ytdl", true},
      {"clip.part", true},
      {"clip.f137.mp4", false},
      {"Clip.mp4.part", false},
      {"clip.mp4.zuvant-part", false},
      {"clip.mp4.zuvant-state", false},
      {"clip.part1.rar", false},
      {"clipper.mp4.part", false},
      {"clip", false},
      {"clip.", false},
  };
  for (const auto& [name, leftover] : cases)
    EXPECT_EQ(is_leftover_file(name, "clip"), leftover) << name;
}

TEST(JobEnd, RemovesOnlyLeftoverFiles) {
  TempDir dir;
  for (const char* name :
       {"clip.mp4.part", "clip.ytdl", "clip.f137.mp4", "clip.mp4.zuvant-part", "other.mp4.part"}) {
    test::write_text(dir / name, "x");
  }
  std::filesystem::create_directory(dir / "clip.dir.part");
  Job job = test::make_job(1);
  job.folder = dir.path().string();
  job.name = "clip";
  remove_leftovers(job);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"clip.f137.mp4", "clip.mp4.zuvant-part", "other.mp4.part",
                                         "clip.dir.part"}));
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
