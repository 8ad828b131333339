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

TEST(JobEnd, WorkFolderNames) {
  const std::pair<const char*, bool> cases[] = {
      {".zuvant-job-Ab12z9", true},
      {".zuvant-job-000000", true},
      {"", false},
      {".zuvant-job-", false},
      {".zuvant-job-Ab12z", false},
      {".zuvant-job-Ab12z90", false},
      {".zuvant-job-Ab12z.", false},
      {".zuvant-job-../..", false},
      {"../.zuvant-job-Ab12z9", false},
      {"sub/.zuvant-job-Ab12z9", false},
      {"/tmp/.zuvant-job-Ab12z9", false},
      {".Zuvant-job-Ab12z9", false},
      {"zuvant-job-Ab12z9", false},
      {"..", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_work_folder_name(name), valid) << name;
}

// The end of a job's runs removes its working folder, known by the job's record, with what it
// holds, and nothing else: not the files beside it in the job's folder (however much their names
// look like the job's pieces), not what a link inside points to, not a folder that a record of
// another form names.
TEST(JobEnd, RemovesOnlyTheRecordedWorkFolder) {
  const std::set<std::string> beside = {"notes.txt",          "notes.pdf",  "notes.mp3",
                                        "notes.mp4.part",     "notes.ytdl", "notes.temp.mp4",
                                        ".zuvant-job-Other1", "elsewhere"};
  struct Case {
    const char* what;
    std::string record;
    bool link_in_its_place;  // the recorded name is a link to a folder
    bool removed;
    bool gone;  // what remove_work_folder says: no working folder of the job is left
  };
  const Case cases[] = {
      {"its own folder", ".zuvant-job-Mine01", false, true, true},
      {"no record", "", false, false, true},
      {"a record of another form", "../elsewhere", false, false, true},
      {"a record that names a folder beside it", "elsewhere", false, false, true},
      {"a link in the place of its folder", ".zuvant-job-Mine01", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto folder = dir / "Added links";
    std::filesystem::create_directories(folder / ".zuvant-job-Other1");
    std::filesystem::create_directories(folder / "elsewhere");
    test::write_text(folder / "elsewhere" / "kept", "x");
    for (const auto& name : beside) {
      if (!std::filesystem::exists(folder / name)) test::write_text(folder / name, "user's");
    }
    const auto own = folder / ".zuvant-job-Mine01";
    if (c.link_in_its_place) {
      std::filesystem::create_directory_symlink(folder / "elsewhere", own);
    } else {
      std::filesystem::create_directories(own / "sub" / "deeper");
      for (const char* piece : {"notes.mp4.part", "notes.mp4.part-Frag3.part", "notes.ytdl"}) {
        test::write_text(own / piece, "piece");
      }
      test::write_text(own / "sub" / "deeper" / "notes.f137.mp4", "piece");
      // A link inside goes as a link: what it points to stays.
      std::filesystem::create_directory_symlink(folder / "elsewhere", own / "sub" / "link");
    }

    Job job = test::make_job(1);
    job.how = "site";
    job.folder = folder.string();
    job.name = "notes";
    job.work_folder = c.record;
    EXPECT_EQ(remove_work_folder(job), c.gone);
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      left.insert(e.path().filename());
    }
    std::set<std::string> want = beside;
    if (!c.removed) want.insert(".zuvant-job-Mine01");
    EXPECT_EQ(left, want);
    EXPECT_EQ(test::read_text(folder / "elsewhere" / "kept"), "x");
    for (const auto& name : beside) {
      if (name != "elsewhere" && name != ".zuvant-job-Other1") {
        EXPECT_EQ(test::read_text(folder / name), "user's") << name;
      }
    }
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
