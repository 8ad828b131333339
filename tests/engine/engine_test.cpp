#include "engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <type_traits>

#include "support/engine.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// A started job's thread takes a share of its engine, so no engine may live outside a shared_ptr.
static_assert(!std::is_default_constructible_v<Engine>, "engines are made by Engine::make");

// A job of the builder with some progress of its own.
Job small_job(uint64_t id, JobState state) {
  Job j = test::make_job(id, state, "http://h/" + std::to_string(id));
  j.speed = 123.4;
  j.eta = 9.5;
  j.done = 10;
  j.parts = {0.5f, 1.0f};
  j.added = 100;
  return j;
}

TEST(SavedFiles, PrettyForms) {
  EXPECT_EQ(jobs_file_text({}), "[]");
  Job j = small_job(3, JobState::Paused);
  j.languages = {"en"};
  const Job one[] = {j};
  EXPECT_EQ(jobs_file_text(one),
            "[\n  {\n    \"id\": 3,\n    \"how\": \"file\",\n    \"kind\": \"file\",\n"
            "    \"url\": \"http://h/3\",\n    \"title\": \"Job 3\",\n    \"group\": \"\",\n"
            "    \"site\": \"\",\n    \"folder\": \"\",\n    \"name\": \"job3\",\n"
            "    \"ext\": \"\",\n    \"height\": 0,\n    \"languages\": [\n      \"en\"\n    ],\n"
            "    \"subtitles\": [],\n    \"state\": \"paused\",\n    \"error\": \"\",\n"
            "    \"saved\": \"\",\n    \"done\": 10,\n    \"total\": 0,\n    \"speed\": 123.4,\n"
            "    \"eta\": 9.5,\n    \"parts\": [\n      0.5,\n      1.0\n    ],\n"
            "    \"connections\": 0,\n    \"phase\": \"\",\n    \"added\": 100,\n"
            "    \"finished\": 0\n  }\n]");
  EXPECT_EQ(settings_file_text(Settings{"/home/u/Downloads/Zuvant", 16, 3}),
            "{\n  \"folder\": \"/home/u/Downloads/Zuvant\",\n  \"connections\": 16,\n"
            "  \"at_once\": 3\n}");
}

// The working folder of a site job is kept in "downloads.json" only, after the other keys and only
// when the job has one, and it reads back; the list the page gets never carries it.
TEST(SavedFiles, TheWorkingFolderIsSavedOnly) {
  Job with = small_job(3, JobState::Paused);
  with.how = "site";
  with.work_folder = ".zuvant-job-Ab12z9";
  const Job without = small_job(4, JobState::Failed);
  const Job both[] = {with, without};
  const std::string text = jobs_file_text(both);
  EXPECT_NE(text.find("    \"finished\": 0,\n    \"work_folder\": \".zuvant-job-Ab12z9\"\n  },"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("work_folder"), text.rfind("work_folder"));
  EXPECT_EQ(jobs_to_json(both).find("work_folder"), std::string::npos);
  const auto read = parse_jobs_file(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].work_folder, ".zuvant-job-Ab12z9");
  EXPECT_EQ((*read)[1].work_folder, "");
}

TEST(SavedFiles, SaveWritesBothFilesAndReplacesThem) {
  TempDir dir;
  const auto made = Engine::make();
  Engine& engine = *made;
  engine.data_dir = dir.path();
  *engine.settings.lock() = Settings{"/d", 8, 2};
  save_jobs(engine);
  ASSERT_TRUE(flush_saves(engine));
  EXPECT_EQ(read_text(dir / "downloads.json"), "[]");
  EXPECT_EQ(read_text(dir / "settings.json"),
            "{\n  \"folder\": \"/d\",\n  \"connections\": 8,\n  \"at_once\": 2\n}");

  engine.jobs.lock()->push_back(small_job(1, JobState::Waiting));
  save_jobs(engine);
  ASSERT_TRUE(flush_saves(engine));
  auto back = parse_jobs_file(read_text(dir / "downloads.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 1u);
  // Nothing but the two files is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// A save that cannot be written says so once, not at every save, until a save succeeds again.
TEST(SavedFiles, AFailedSaveIsReportedOncePerFailure) {
  TempDir dir;
  const auto made = Engine::make();
  Engine& engine = *made;
  engine.data_dir = dir.path();
  // A folder where the list goes: the file cannot be put in its place.
  std::filesystem::create_directory(dir / "downloads.json");
  const auto save_output = [&] {
    testing::internal::CaptureStderr();
    save_jobs(engine);
    EXPECT_TRUE(flush_saves(engine));
    return testing::internal::GetCapturedStderr();
  };
  const std::string first = save_output();
  EXPECT_TRUE(first.starts_with("Zuvant Downloader: could not save " +
                                (dir / "downloads.json").string() + ": "))
      << first;
  EXPECT_EQ(save_output(), "");

  std::filesystem::remove(dir / "downloads.json");
  EXPECT_EQ(save_output(), "");
  EXPECT_EQ(read_text(dir / "downloads.json"), "[]");

  std::filesystem::remove(dir / "downloads.json");
  std::filesystem::create_directory(dir / "downloads.json");
  EXPECT_NE(save_output(), "");
}

// The list's text is made under the jobs lock; the write to the disk takes no part of it, and an
// older text never replaces a newer one, whichever write comes last.
TEST(SavedFiles, TheWriteIsOutsideTheLockAndKeepsTheNewestList) {
  TempDir dir;
  const auto made = Engine::make();
  Engine& engine = *made;
  engine.data_dir = dir.path();
  engine.jobs.lock()->push_back(small_job(1, JobState::Waiting));
  const SavedText older = jobs_saved_text(engine);
  engine.jobs.lock()->push_back(small_job(2, JobState::Waiting));
  const SavedText newer = jobs_saved_text(engine);

  std::atomic<bool> written{false};
  bool written_under_lock = false;
  std::thread writer;
  {
    auto held = engine.jobs.lock();
    writer = std::thread([&] {
      EXPECT_TRUE(write_jobs_text(engine, newer));
      written = true;
    });
    for (int i = 0; i < 500 && !written; ++i) std::this_thread::sleep_for(10ms);
    written_under_lock = written;
  }
  writer.join();
  EXPECT_TRUE(written_under_lock);

  EXPECT_TRUE(write_jobs_text(engine, older));  // passed over, which is no failure
  auto back = parse_jobs_file(read_text(dir / "downloads.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
}

// Saves from many threads, each after its own change: the writer folds them into one or two
// writes, and the file ends with the last list.
TEST(SavedFiles, SavesAtOnceEndWithTheLastList) {
  TempDir dir;
  const auto made = Engine::make();
  Engine& engine = *made;
  engine.data_dir = dir.path();
  std::vector<std::thread> threads;
  std::atomic<uint64_t> next{1};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        engine.jobs.lock()->push_back(small_job(next++, JobState::Waiting));
        save_jobs(engine);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(flush_saves(engine));
  EXPECT_EQ(engine.saves.requests(), 100u);
  EXPECT_LE(engine.saves.writes(), 2u);
  EXPECT_EQ(read_text(dir / "downloads.json"), jobs_file_text(snapshot_jobs(engine)));
}

// A save never makes the data folder: the start makes it, with its permissions.
TEST(SavedFiles, SaveIntoAMissingFolderMakesNoFolder) {
  TempDir dir;
  const auto made = Engine::make();
  Engine& engine = *made;
  engine.data_dir = dir / "missing";
  save_jobs(engine);
  ASSERT_TRUE(flush_saves(engine));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(SavedFiles, JobsFileRules) {
  const std::string job =
      R"({"id":1,"how":"file","kind":"file","url":"u","title":"","group":"",)"
      R"("site":"","folder":"","name":"","ext":"","state":"waiting","added":1})";
  const std::string no_url =
      R"({"id":3,"how":"file","kind":"file","title":"","group":"",)"
      R"("site":"","folder":"","name":"","ext":"","state":"waiting","added":1})";
  struct Case {
    std::string text;
    int jobs;  // -1: unusable
  };
  const Case cases[] = {
      {"[]", 0},
      {" \n\t[ \r\n ]\n ", 0},
      {"[] x", -1},
      {"[][]", -1},
      {"", -1},
      {"  ", -1},
      {"{}", -1},
      {"\xEF\xBB\xBF[]", -1},
      {"[" + job + "]", 1},
      {"[" + job + "," + job + "]", 2},
      {"[" + job + "," + job + "," + no_url + "]", -1},
      {"[" + job + ",]", -1},
      {"[" + job, -1},
      // No id makes the list unreadable: one that the page cannot hold is replaced.
      {"[" + std::regex_replace(job, std::regex("\"id\":1"), "\"id\":18446744073709551614") + "]",
       1},
      {"[" + job + "," +
           std::regex_replace(job, std::regex("\"id\":1"), "\"id\":18446744073709551615") + "]",
       2},
  };
  for (const auto& c : cases) {
    auto jobs = parse_jobs_file(c.text);
    EXPECT_EQ(jobs ? static_cast<int>(jobs->size()) : -1, c.jobs) << c.text;
  }
}

// Every job is found by its id: a repeated one gets a fresh id above the largest.
TEST(SavedFiles, RepeatedIdsGetFreshOnes) {
  const Job saved[] = {small_job(5, JobState::Waiting), small_job(5, JobState::Downloading),
                       small_job(3, JobState::Done), small_job(5, JobState::Paused),
                       small_job(3, JobState::Failed)};
  auto jobs = parse_jobs_file(jobs_file_text(saved));
  ASSERT_TRUE(jobs);
  std::vector<uint64_t> ids;
  for (const auto& j : *jobs) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6, 3, 7, 8}));
  EXPECT_EQ((*jobs)[1].state, JobState::Paused);
  EXPECT_EQ(next_job_id(*jobs), 9u);
}

// The page's numbers are doubles: an id above 2^53 - 1 would show as its neighbour's. Such ids
// get fresh ones as repeated ids do, from the lowest free one when the largest is 2^53 - 1.
TEST(SavedFiles, IdsThePageCannotHoldGetFreshOnes) {
  const uint64_t top = 9007199254740991ull;
  static_assert(kMaxJobId == 9007199254740991ull);
  struct Case {
    std::vector<uint64_t> saved, loaded;
  };
  const Case cases[] = {
      {{5, top + 1, 18446744073709551614ull, 3}, {5, 6, 7, 3}},
      {{18446744073709551614ull, 18446744073709551614ull}, {1, 2}},
      {{top - 1, 18446744073709551615ull, 18446744073709551615ull}, {top - 1, top, 1}},
      {{top, top, 18446744073709551615ull, 2}, {top, 1, 3, 2}},
  };
  for (const auto& c : cases) {
    std::vector<Job> saved;
    for (const uint64_t id : c.saved) saved.push_back(small_job(id, JobState::Done));
    auto jobs = parse_jobs_file(jobs_file_text(saved));
    ASSERT_TRUE(jobs) << c.saved.front();
    std::vector<uint64_t> ids;
    for (const auto& j : *jobs) ids.push_back(j.id);
    EXPECT_EQ(ids, c.loaded);
  }
}

TEST(SavedFiles, DownloadingJobsComeBackPaused) {
  const Job saved[] = {small_job(1, JobState::Downloading), small_job(2, JobState::Waiting),
                       small_job(3, JobState::Done)};
  auto jobs = parse_jobs_file(jobs_file_text(saved));
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].state, JobState::Paused);
  EXPECT_EQ((*jobs)[0].speed, 0.0);
  EXPECT_EQ((*jobs)[0].eta, 9.5);
  EXPECT_EQ((*jobs)[0].done, 10u);
  EXPECT_EQ((*jobs)[0].parts, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ((*jobs)[1].state, JobState::Waiting);
  EXPECT_EQ((*jobs)[1].speed, 123.4);
  EXPECT_EQ((*jobs)[2].state, JobState::Done);
}

TEST(SavedFiles, UnusableFilesAreKeptAsideAndDefaultsTakeOver) {
  TempDir dir;
  write_text(dir / "downloads.json", "[{\"id\":1}]");
  write_text(dir / "settings.json", "{\"folder\":\"/d\"}");
  const Settings defaults{"/base/Zuvant", 16, 3};
  EXPECT_TRUE(load_jobs(dir.path()).empty());
  const Settings s = load_settings(dir.path(), defaults);
  EXPECT_EQ(s.folder, "/base/Zuvant");
  EXPECT_EQ(s.connections, 16u);
  EXPECT_EQ(s.at_once, 3u);
  EXPECT_EQ(read_text(dir / "downloads.json.broken"), "[{\"id\":1}]");
  EXPECT_EQ(read_text(dir / "settings.json.broken"), "{\"folder\":\"/d\"}");
  EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json"));

  // Missing files give the same result and leave nothing behind.
  TempDir empty;
  EXPECT_TRUE(load_jobs(empty.path()).empty());
  EXPECT_EQ(load_settings(empty.path(), defaults).folder, "/base/Zuvant");
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST(SavedFiles, NextIdFollowsTheLargest) {
  EXPECT_EQ(next_job_id({}), 1u);
  const Job jobs[] = {small_job(3, JobState::Done), small_job(9, JobState::Done),
                      small_job(4, JobState::Done)};
  EXPECT_EQ(next_job_id(jobs), 10u);
}

// New ids count on from the largest up to 2^53 - 1, then fill the lowest gaps.
TEST(Engine, NewIdsStayWithinWhatThePageHolds) {
  const auto made = Engine::make();
  Engine& engine = *made;
  auto jobs = engine.jobs.lock();
  for (const uint64_t id : {kMaxJobId - 1, uint64_t{1}, uint64_t{3}}) {
    jobs->push_back(small_job(id, JobState::Done));
  }
  engine.next_id = next_job_id(*jobs);
  std::vector<uint64_t> taken;
  for (int i = 0; i < 4; ++i) {
    taken.push_back(take_job_id(engine, *jobs));
    jobs->push_back(small_job(taken.back(), JobState::Waiting));
  }
  EXPECT_EQ(taken, (std::vector<uint64_t>{kMaxJobId, 2, 4, 5}));
}

TEST(Engine, SnapshotIsADeepCopyInOrder) {
  const auto made = Engine::make();
  Engine& engine = *made;
  engine.jobs.lock()->push_back(small_job(2, JobState::Waiting));
  engine.jobs.lock()->push_back(small_job(1, JobState::Paused));
  (*engine.jobs.lock())[0].headers = {{"Referer", "r"}};
  auto snap = snapshot_jobs(engine);
  engine.jobs.lock()->clear();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].id, 2u);
  EXPECT_EQ(snap[1].id, 1u);
  EXPECT_EQ(snap[0].headers.size(), 1u);
}

}  // namespace
}  // namespace zuvant
