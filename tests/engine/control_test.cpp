#include "engine/control.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/engine.h"
#include "support/fake_fetcher.h"
#include "support/held_listing.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::FakeFetcher;
using test::job_by_id;
using test::make_engine;
using test::make_job;
using test::TempDir;

JobState state_of(Engine& engine, uint64_t id) {
  return job_by_id(engine, id)->state;
}

// True once a run of the job is seen held in wait_for_earlier (looked at for at most 10 s).
bool seen_waiting(Engine& engine, uint64_t id) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (engine.runs.waiting(id) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return engine.runs.waiting(id) == 1;
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = make_engine(dir_.path()); }
  void TearDown() override {
    // End whatever still runs, then wait for quiet.
    for (const auto& j : snapshot_jobs(*engine_)) pause_job(*engine_, j.id);
    EXPECT_TRUE(engine_->tasks.wait_idle(10s));
  }
  void use(FakeFetcher& f) { engine_->fetch_job = f.fetcher(); }
  void add(Job j) { engine_->jobs.lock()->push_back(std::move(j)); }
  JobState state(uint64_t id) { return job_by_id(*engine_, id)->state; }

  TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(Control, SchedulerStartsTheFirstWaitingJobsUpToTheLimit) {
  struct Case {
    uint64_t at_once;
    std::vector<JobState> states;
    std::vector<uint64_t> started;  // ids, counted from 1 in list order
  };
  const Case cases[] = {
      {2, {JobState::Downloading, JobState::Waiting, JobState::Waiting, JobState::Waiting}, {2}},
      {0, {JobState::Waiting, JobState::Waiting}, {1}},  // 0 counts as 1
      {1, {JobState::Downloading, JobState::Downloading, JobState::Waiting}, {}},
      {3,
       {JobState::Paused, JobState::Done, JobState::Waiting, JobState::Failed, JobState::Waiting},
       {3, 5}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto engine = make_engine(dir.path(), c.at_once);
    FakeFetcher fake;
    engine->fetch_job = fake.fetcher();
    for (size_t i = 0; i < c.states.size(); ++i)
      engine->jobs.lock()->push_back(make_job(i + 1, c.states[i]));
    start_waiting_jobs(*engine);
    // Every run exists once the scheduler returns: a job without one was not started, and never
    // will be by this call.
    for (size_t i = 0; i < c.states.size(); ++i) {
      const uint64_t id = i + 1;
      const bool taken = std::find(c.started.begin(), c.started.end(), id) != c.started.end();
      const auto j = job_by_id(*engine, id);
      EXPECT_EQ(j->state, taken ? JobState::Downloading : c.states[i]) << id;
      EXPECT_EQ(engine->runs.running(id), taken ? 1u : 0u) << id;
      EXPECT_FALSE(engine->runs.stopping(id));
    }
    ASSERT_TRUE(fake.wait_started(c.started.size()));
    std::vector<uint64_t> started;
    for (const auto& call : fake.calls()) started.push_back(call.job.id);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, c.started) << "at_once " << c.at_once;
    for (size_t i = 0; i < c.states.size(); ++i) pause_job(*engine, i + 1);
    ASSERT_TRUE(engine->tasks.wait_idle(10s));
    for (size_t i = 0; i < c.states.size(); ++i) EXPECT_EQ(engine->runs.running(i + 1), 0u);
  }
}

TEST_F(Control, ConnectionsPerJobAreClamped) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {100, 32}, {7, 7}, {32, 32}};
  for (const auto& [setting, want] : cases) {
    TempDir dir;
    auto engine = make_engine(dir.path(), 3, setting);
    FakeFetcher fake;
    engine->fetch_job = fake.fetcher();
    engine->jobs.lock()->push_back(make_job(1));
    start_waiting_jobs(*engine);
    ASSERT_TRUE(fake.wait_started(1));
    EXPECT_EQ(fake.calls()[0].connections, want) << setting;
    fake.finish(1, FetchOutcome::failed("x"));
    ASSERT_TRUE(engine->tasks.wait_idle(10s));
  }
}

TEST_F(Control, StartedJobIsDownloadingWithoutErrorInListAndCopy) {
  FakeFetcher fake;
  use(fake);
  Job j = make_job(1, JobState::Waiting);
  j.error = "old error";
  j.headers = {{"Referer", "http://r/"}};
  add(j);
  start_waiting_jobs(*engine_);
  ASSERT_TRUE(fake.wait_started(1));
  const Job copy = fake.calls()[0].job;
  EXPECT_EQ(copy.state, JobState::Downloading);
  EXPECT_EQ(copy.error, "");
  EXPECT_EQ(copy.headers.size(), 1u);
  EXPECT_EQ(job_by_id(*engine_, 1)->error, "");
}

TEST_F(Control, PauseResumeRemove) {
  add(make_job(1, JobState::Waiting));
  add(make_job(2, JobState::Done));
  add(make_job(3, JobState::Failed));
  add(make_job(4, JobState::Protected));
  add(make_job(5, JobState::Paused));
  add(make_job(5, JobState::Paused));  // a second entry with the same id
  (*engine_->jobs.lock())[2].error = "boom";
  *engine_->settings.lock() = Settings{"/tmp", 16, 0};
  FakeFetcher fake;
  use(fake);

  // Pausing a waiting job needs no flag; pausing a done job changes nothing but saves.
  pause_job(*engine_, 1);
  EXPECT_EQ(state(1), JobState::Paused);
  std::filesystem::remove(dir_ / "downloads.json");
  pause_job(*engine_, 2);
  EXPECT_EQ(state(2), JobState::Done);
  ASSERT_TRUE(flush_saves(*engine_));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "downloads.json"));
  pause_job(*engine_, 99);  // no such job: still saves

  // Resuming done and protected jobs changes nothing; a failed one loses its error and starts.
  resume_job(*engine_, 2);
  resume_job(*engine_, 4);
  EXPECT_EQ(state(2), JobState::Done);
  EXPECT_EQ(state(4), JobState::Protected);
  resume_job(*engine_, 3);
  EXPECT_EQ(job_by_id(*engine_, 3)->error, "");
  ASSERT_TRUE(fake.wait_started(1));
  EXPECT_EQ(fake.calls()[0].job.id, 3u);

  // Removing stops the run and takes every entry with the id; the others keep their order.
  remove_job(*engine_, 3);
  remove_job(*engine_, 5);
  ASSERT_TRUE(engine_->tasks.wait_idle(10s));
  std::vector<uint64_t> ids;
  for (const auto& j : snapshot_jobs(*engine_)) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 4}));

  // Nothing runs now: only the removal's own save can keep a removed job out of the saved list.
  remove_job(*engine_, 4);
  ASSERT_TRUE(flush_saves(*engine_));
  const auto saved = parse_jobs_file(test::read_text(dir_ / "downloads.json"));
  ASSERT_TRUE(saved);
  ids.clear();
  for (const auto& j : *saved) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2}));
}

// Every change that the page must see sets the flag that the tick loop sends the list on; a
// progress report, which changes the figures of its job only, names that job instead.
TEST_F(Control, EveryChangeIsFlaggedForThePage) {
  FakeFetcher fake;
  use(fake);
  Job running = make_job(1, JobState::Downloading);
  running.speed = 5.0;
  add(running);
  add(make_job(2, JobState::Paused));
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> check = [] {};
    std::vector<uint64_t> progressed = {};  // the jobs a progress report names, else none
  };
  const Case cases[] = {
      {"pause", [&] { pause_job(*engine_, 1); },
       [&] { EXPECT_EQ(job_by_id(*engine_, 1)->speed, 0.0); }},
      {"resume", [&] { resume_job(*engine_, 2); }},
      {"the scheduler with nothing to start", [&] { start_waiting_jobs(*engine_); }},
      {"the scheduler starting a job",
       [&] {
         add(make_job(3, JobState::Waiting));
         start_waiting_jobs(*engine_);
       },
       [&] { EXPECT_EQ(state(3), JobState::Downloading); }},
      {"site progress",
       [&] {
         set_site_progress(*engine_, 2, 4, SiteProgress{SitePhase::Video, 1, 2, 3.0, 4.0, 0, 0});
       },
       [] {}, {2}},
      {"site progress twice",
       [&] {
         set_site_progress(*engine_, 2, 4, SiteProgress{SitePhase::Video, 1, 2, 3.0, 4.0, 0, 0});
         set_site_progress(*engine_, 2, 4, SiteProgress{SitePhase::Video, 2, 2, 3.0, 4.0, 0, 0});
       },
       [] {}, {2}},
      {"site progress of no job",
       [&] {
         set_site_progress(*engine_, 99, 4, SiteProgress{SitePhase::Video, 1, 2, 3.0, 4.0, 0, 0});
       },
       [] {}, {99}},
      {"progress of two jobs",
       [&] {
         update_progress(*engine_, 1, HttpProgress{{}, 1, 2, 3.0, 1});
         update_progress(*engine_, 2, HttpProgress{{}, 1, 2, 3.0, 1});
       },
       [] {}, {1, 2}},
  };
  for (const auto& c : cases) {
    engine_->changed = false;
    engine_->progressed.lock()->clear();
    c.change();
    EXPECT_EQ(engine_->changed.load(), c.progressed.empty()) << c.what;
    EXPECT_EQ(*engine_->progressed.lock(), c.progressed) << c.what;
    c.check();
  }
}

TEST_F(Control, EndOfRunOutcomes) {
  TempDir files;
  test::write_text(files / "clip.mp4", std::string(1234, 'x'));
  struct Case {
    FetchOutcome result;
    JobState state;
    std::string error;
  };
  const Case cases[] = {
      {FetchOutcome::paused(), JobState::Paused, ""},
      {FetchOutcome::protected_media("Locked by the site"), JobState::Protected,
       "Locked by the site"},
      {FetchOutcome::failed("Could not reach the site: x"), JobState::Failed,
       "Could not reach the site: x"},
      // The words of a failure decide nothing: one that begins "Protected" is still a failure.
      {FetchOutcome::failed("Protected videos need a sign-in"), JobState::Failed,
       "Protected videos need a sign-in"},
      {FetchOutcome::failed("paused"), JobState::Failed, "paused"},
      {FetchOutcome::finished(files / "clip.mp4"), JobState::Done, ""},
  };
  // Each site job has a working folder of its own with a piece of its runs; beside it lie the
  // user's files whose names begin with the job's name. An end for good (done, failed, protected)
  // removes the working folder; a pause keeps it for the next run; no end touches a file beside
  // it. A plain-file job, which has no working folder, removes nothing at all: not even the resume
  // files of its own ".part" download, which its next run carries on from. Every case runs once
  // as a site job, then once as a plain file.
  const auto work = [&](uint64_t id) { return ".zuvant-job-run" + std::to_string(100 + id); };
  const auto beside = [&](uint64_t id) {
    const std::string name = "job" + std::to_string(id);
    std::vector<std::filesystem::path> files_beside;
    for (const char* ext : {".f137.mp4.part", ".mp4.ytdl", ".txt", ".temp.mp4", ".part",
                            ".part.zuvant-part", ".part.zuvant-state"}) {
      files_beside.push_back(files / (name + ext));
    }
    return files_beside;
  };
  for (uint64_t id = 1; id <= 2 * std::size(cases); ++id) {
    const Case& c = cases[(id - 1) % std::size(cases)];
    const JobWay way = id <= std::size(cases) ? JobWay::Site : JobWay::PlainFile;
    SCOPED_TRACE(way == JobWay::Site ? "site job" : "plain file");
    FakeFetcher fake;
    use(fake);
    Job job = make_job(id);
    job.set_way(way);
    job.folder = files.path().string();
    if (way == JobWay::Site) {
      job.kind = "audio";
      job.work_folder = work(id);
      std::filesystem::create_directories(files / work(id));
      test::write_text(files / work(id) / "job.mp4.part", "piece");
    } else {
      job.ext = "part";
    }
    add(job);
    for (const auto& f : beside(id)) test::write_text(f, "user's");
    start_waiting_jobs(*engine_);
    ASSERT_TRUE(fake.wait_started(1));
    update_progress(*engine_, id, HttpProgress{std::vector<float>(16, 0.5f), 10, 0, 99.0, 4});
    fake.finish(id, c.result);
    ASSERT_TRUE(engine_->tasks.wait_idle(10s));
    const Job j = *job_by_id(*engine_, id);
    EXPECT_EQ(j.state, c.state) << id;
    EXPECT_EQ(j.error, c.error);
    EXPECT_EQ(j.speed, 0.0);
    EXPECT_EQ(j.connections, 0u);
    if (c.state == JobState::Done) {
      EXPECT_EQ(j.saved, (files / "clip.mp4").string());
      EXPECT_EQ(j.total, 1234u);  // no size was reported: the file's size
      EXPECT_EQ(j.done, 1234u);
      EXPECT_EQ(j.parts, std::vector<float>(16, 1.0f));
      EXPECT_GT(j.finished, 0u);
    } else {
      EXPECT_EQ(j.done, 10u);
      EXPECT_EQ(j.parts, std::vector<float>(16, 0.5f));
    }
    const bool kept = c.state == JobState::Paused && way == JobWay::Site;
    EXPECT_EQ(std::filesystem::exists(files / work(id)), kept);
    EXPECT_EQ(j.work_folder, kept ? work(id) : "");
    for (const auto& f : beside(id)) EXPECT_EQ(test::read_text(f), "user's") << f;
    EXPECT_EQ(engine_->runs.running(id), 0u);
  }
}

TEST_F(Control, ARemovedJobIsNotTouchedByTheEndOfItsRun) {
  FakeFetcher fake;
  fake.linger_after_cancel(true);
  use(fake);
  add(make_job(1));
  start_waiting_jobs(*engine_);
  ASSERT_TRUE(fake.wait_started(1));
  remove_job(*engine_, 1);
  fake.finish(1, FetchOutcome::failed("failed anyway"));
  ASSERT_TRUE(engine_->tasks.wait_idle(10s));
  EXPECT_TRUE(engine_->jobs.lock()->empty());
  ASSERT_TRUE(flush_saves(*engine_));
  EXPECT_EQ(test::read_text(dir_ / "downloads.json"), "[]");
}

// The end of a failed run removes its working folder outside the jobs lock: while the listing of
// that folder is held up, as on a slow or network folder, the other jobs' progress reports,
// commands and the tick's copy of the list go on.
TEST_F(Control, ASlowFolderAtTheEndOfARunKeepsNothingWaiting) {
  TempDir files;
  const auto work = files / ".zuvant-job-slow01";
  std::filesystem::create_directories(work);
  test::write_text(work / "job1.mp4.part", "x");
  FakeFetcher fake;
  use(fake);
  Job slow = make_job(1);
  slow.how = "site";
  slow.folder = files.path().string();
  slow.work_folder = work.filename();
  add(slow);
  add(make_job(2));
  start_waiting_jobs(*engine_);
  ASSERT_TRUE(fake.wait_started(2));
  {
    test::HeldListing held(work);
    fake.finish(1, FetchOutcome::failed("Not found"));
    ASSERT_TRUE(held.wait_entered(10s));
    auto others = std::async(std::launch::async, [&] {
      update_progress(*engine_, 2, HttpProgress{std::vector<float>(16, 0.5f), 5, 10, 1.0, 1});
      pause_job(*engine_, 2);
      return snapshot_jobs(*engine_).size();
    });
    EXPECT_EQ(others.wait_for(5s), std::future_status::ready);
    held.let_go();
    EXPECT_EQ(others.get(), 2u);
  }
  ASSERT_TRUE(engine_->tasks.wait_idle(10s));
  EXPECT_EQ(state(1), JobState::Failed);
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_EQ(job_by_id(*engine_, 2)->done, 5u);
  EXPECT_EQ(state(2), JobState::Paused);
}

// A run never starts on a file name that another unfinished job of the list holds in the same
// folder, however the folder is spelled (as a list saved by an older version may have): the job
// fails with a text that says why, and the next waiting job takes its place. Finished jobs hold
// nothing here.
TEST_F(Control, ARunNeverStartsOnAnotherUnfinishedJobsName) {
  struct Case {
    JobState holder;
    bool holder_first;  // the other job stands before the resumed one in the list
    bool refused;
    const char* spelling;  // the resumed job's folder: the holder's "real/Tools" in other words
  };
  const Case cases[] = {
      {JobState::Paused, true, true, "real//Tools/"},
      {JobState::Failed, true, true, "link/Tools"},
      {JobState::Downloading, true, true, "real/../real/Tools"},
      {JobState::Done, true, false, "link/Tools"},
      {JobState::Protected, true, false, "real/Tools"},
      {JobState::Downloading, false, true, "link/New/../Tools"},
      {JobState::Paused, false, false, "link/./Tools"},
      {JobState::Failed, false, false, "real/Tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(job_state_name(c.holder)) + (c.holder_first ? " before " : " after ") +
                 c.spelling);
    TempDir dir;
    std::filesystem::create_directories(dir / "real" / "Tools");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    auto engine = make_engine(dir.path(), 3);
    FakeFetcher fake;
    engine->fetch_job = fake.fetcher();
    Job holder = make_job(1, c.holder);
    holder.folder = (dir / "real" / "Tools").string();
    holder.name = "setup";
    Job same = make_job(2, JobState::Paused);
    same.folder = dir.path().string() + "/" + c.spelling;
    same.name = "Setup";
    Job next = make_job(3, JobState::Waiting);
    next.folder = holder.folder;
    next.name = "setup (2)";
    if (c.holder_first) {
      engine->jobs.lock()->push_back(holder);
      engine->jobs.lock()->push_back(same);
    } else {
      engine->jobs.lock()->push_back(same);
      engine->jobs.lock()->push_back(holder);
    }
    engine->jobs.lock()->push_back(next);
    resume_job(*engine, 2);
    const Job j = *job_by_id(*engine, 2);
    if (c.refused) {
      EXPECT_EQ(j.state, JobState::Failed);
      EXPECT_EQ(j.error, "Another download in the list is saving to this file name");
      EXPECT_EQ(engine->runs.running(2), 0u);
    } else {
      EXPECT_EQ(j.state, JobState::Downloading);
      EXPECT_EQ(engine->runs.running(2), 1u);
    }
    EXPECT_EQ(state_of(*engine, 3), JobState::Downloading);  // the next one starts either way
    ASSERT_TRUE(fake.wait_started(c.refused ? 1 : 2));
    for (uint64_t id = 1; id <= 3; ++id) pause_job(*engine, id);
    ASSERT_TRUE(engine->tasks.wait_idle(10s));
  }
}

// A failed site job removes its own working folder and nothing of another job's or the user's: a
// job named "Mr" that fails leaves the files of the job "Mr. Robot" beside it alone, its pieces
// too, and that job goes on.
TEST_F(Control, AFailedJobLeavesTheFilesOfAnotherJobAlone) {
  TempDir files;
  FakeFetcher fake;
  use(fake);
  Job robot = make_job(1);
  robot.how = "site";
  robot.folder = files.path().string();
  robot.name = "Mr. Robot";
  robot.work_folder = ".zuvant-job-Robot1";
  Job mr = make_job(2);
  mr.how = "site";
  mr.folder = files.path().string();
  mr.name = "Mr";
  mr.work_folder = ".zuvant-job-MrMrMr";
  add(robot);
  add(mr);
  start_waiting_jobs(*engine_);
  ASSERT_TRUE(fake.wait_started(2));
  std::filesystem::create_directories(files / robot.work_folder);
  std::filesystem::create_directories(files / mr.work_folder);
  const auto theirs = files / "Mr. Robot.unknown_video.part";
  const auto their_piece = files / robot.work_folder / "Mr. Robot.unknown_video.part";
  const auto users = files / "Mr.unknown_video.part";
  const auto own_piece = files / mr.work_folder / "Mr.unknown_video.part";
  test::write_text(theirs, "robot");
  test::write_text(their_piece, "robot");
  test::write_text(users, "user's");
  test::write_text(own_piece, "mr");
  fake.finish(2, FetchOutcome::failed("Not found"));
  for (int i = 0; i < 400 && state(2) != JobState::Failed; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(state(2), JobState::Failed);
  EXPECT_FALSE(std::filesystem::exists(files / mr.work_folder));
  EXPECT_EQ(test::read_text(theirs), "robot");
  EXPECT_EQ(test::read_text(their_piece), "robot");
  EXPECT_EQ(test::read_text(users), "user's");
  test::write_text(files / "Mr. Robot.unknown_video", "robot");
  fake.finish(1, FetchOutcome::finished(files / "Mr. Robot.unknown_video"));
  ASSERT_TRUE(engine_->tasks.wait_idle(10s));
  EXPECT_EQ(state(1), JobState::Done);
  EXPECT_FALSE(std::filesystem::exists(files / robot.work_folder));
  EXPECT_EQ(test::read_text(theirs), "robot");
}

// Pause, then resume while the old run is still ending: the runs never overlap, and the end of the
// old run leaves the new run's stop request and state alone.
TEST_F(Control, ResumeWhileTheOldRunEnds) {
  FakeFetcher fake;
  fake.linger_after_cancel(true);
  use(fake);
  add(make_job(1));
  start_waiting_jobs(*engine_);
  ASSERT_TRUE(fake.wait_started(1));
  pause_job(*engine_, 1);
  EXPECT_EQ(state(1), JobState::Paused);
  resume_job(*engine_, 1);  // starts a second run at once: the old one still holds on
  EXPECT_EQ(state(1), JobState::Downloading);
  EXPECT_EQ(engine_->runs.running(1), 2u);
  // The new run waits for the old one: it has not fetched once it is seen waiting.
  ASSERT_TRUE(seen_waiting(*engine_, 1));
  EXPECT_EQ(fake.calls().size(), 1u);

  fake.finish(1, FetchOutcome::paused());  // the old run ends
  ASSERT_TRUE(fake.wait_started(2));
  EXPECT_EQ(engine_->runs.waiting(1), 0u);
  EXPECT_EQ(state(1), JobState::Downloading);
  EXPECT_FALSE(fake.calls()[1].cancel->load());
  EXPECT_FALSE(engine_->runs.stopping(1));

  TempDir files;
  test::write_text(files / "f", "x");
  fake.finish(1, FetchOutcome::finished(files / "f"));
  ASSERT_TRUE(engine_->tasks.wait_idle(10s));
  EXPECT_EQ(state(1), JobState::Done);
  EXPECT_EQ(fake.max_overlap(), 1);
}

// A pause that lands while the scheduler starts the job must still stop the run: every job here is
// paused, so every run that starts must see its stop request come. The window is narrow, so this
// is a stress run of the real functions rather than a replay of one interleaving.
TEST_F(Control, APauseDuringTheStartIsNeverLost) {
  std::atomic<int> lost{0};
  engine_->fetch_job = [&](Engine&, const Job&, const CancelFlag& cancel,
                           uint64_t) -> FetchOutcome {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!cancel->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    if (!cancel->load()) ++lost;
    return FetchOutcome::paused();
  };
  for (uint64_t id = 1; id <= 300; ++id) {
    add(make_job(id));
    std::thread pauser([&] {
      for (int spin = 0; spin < 100'000; ++spin) {
        if (engine_->jobs.lock()->back().state == JobState::Downloading) break;
      }
      pause_job(*engine_, id);
    });
    start_waiting_jobs(*engine_);
    pauser.join();
    ASSERT_TRUE(engine_->tasks.wait_idle(10s));
    EXPECT_EQ(job_by_id(*engine_, id)->state, JobState::Paused);
    remove_job(*engine_, id);
  }
  EXPECT_EQ(lost.load(), 0);
}

// A fetch that throws ends its run as a failed job with a text that says why; its flag goes, the
// next waiting job takes its place, and the job can run again.
TEST_F(Control, AFetchThatThrowsFailsItsJobAndTheQueueGoesOn) {
  struct Case {
    std::function<void()> raise;
    std::string error;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "Not enough memory for this download"},
      {[] { throw std::length_error("too long"); },
       "The download stopped on an unexpected error: too long"},
      {[] { throw 42; }, "The download stopped on an unexpected error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    auto engine = make_engine(dir.path(), 1);
    std::atomic<int> second_runs{0};
    std::atomic<bool> raise{true};
    engine->fetch_job = [&](Engine&, const Job& job, const CancelFlag&, uint64_t) -> FetchOutcome {
      if (job.id == 1 && raise.exchange(false)) c.raise();
      if (job.id == 2) ++second_runs;
      return FetchOutcome::paused();
    };
    engine->jobs.lock()->push_back(make_job(1));
    engine->jobs.lock()->push_back(make_job(2));
    start_waiting_jobs(*engine);
    ASSERT_TRUE(engine->tasks.wait_idle(10s));
    const Job failed = *job_by_id(*engine, 1);
    EXPECT_EQ(failed.state, JobState::Failed);
    EXPECT_EQ(failed.error, c.error);
    EXPECT_EQ(second_runs.load(), 1);
    EXPECT_EQ(job_by_id(*engine, 2)->state, JobState::Paused);
    EXPECT_EQ(engine->runs.running(1), 0u);
    ASSERT_TRUE(flush_saves(*engine));
    const auto saved = parse_jobs_file(test::read_text(dir / "downloads.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)[0].error, c.error);

    resume_job(*engine, 1);
    ASSERT_TRUE(engine->tasks.wait_idle(10s));
    EXPECT_EQ(job_by_id(*engine, 1)->state, JobState::Paused);
  }
}

// With no room for another thread, the runs that cannot start end as failed jobs at once; no
// count of running threads is left behind, and a later run of such a job still waits for the
// run before it that is still ending.
TEST_F(Control, RunsWhoseThreadCannotStartFail) {
  FakeFetcher fake;
  fake.linger_after_cancel(true);
  use(fake);
  *engine_->settings.lock() = Settings{"/tmp", 16, 2};
  add(make_job(1));
  start_waiting_jobs(*engine_);
  ASSERT_TRUE(fake.wait_started(1));
  pause_job(*engine_, 1);  // the run lingers, as a fetch that takes its time to stop
  add(make_job(2));
  add(make_job(3));
  add(make_job(4));
  {
    test::ThreadStartsFail no_threads;
    no_threads.on();
    resume_job(*engine_, 1);
  }
  const std::string error = "Could not start the download: Resource temporarily unavailable";
  for (uint64_t id = 1; id <= 4; ++id) {
    const Job j = *job_by_id(*engine_, id);
    EXPECT_EQ(j.state, JobState::Failed) << id;
    EXPECT_EQ(j.error, error) << id;
  }
  EXPECT_EQ(engine_->tasks.running(), 1u);  // the lingering run only
  EXPECT_EQ(engine_->runs.running(1), 1u);
  for (uint64_t id = 2; id <= 4; ++id) EXPECT_EQ(engine_->runs.running(id), 0u) << id;

  // Threads start again: job 1 runs once its old run has ended, never beside it.
  resume_job(*engine_, 1);
  ASSERT_TRUE(seen_waiting(*engine_, 1));
  EXPECT_EQ(fake.calls().size(), 1u);
  fake.finish(1, FetchOutcome::paused());
  ASSERT_TRUE(fake.wait_started(2));
  EXPECT_EQ(state(1), JobState::Downloading);
  fake.finish(1, FetchOutcome::paused());
  ASSERT_TRUE(engine_->tasks.wait_idle(10s));
  EXPECT_EQ(fake.max_overlap(), 1);
}

TEST_F(Control, HttpProgress) {
  add(make_job(1, JobState::Downloading));
  struct Case {
    uint64_t total, done;
    double speed;
    double eta;
  };
  const Case cases[] = {
      {1000, 400, 200.0, 3.0}, {1000, 400, 1.0, 0.0},
      {1000, 1000, 50.0, 0.0}, {0, 400, 50.0, 0.0},
      {1000, 1200, 50.0, 0.0}, {1000, 400, std::numeric_limits<double>::infinity(), 0.0},
  };
  for (const auto& c : cases) {
    engine_->progressed.lock()->clear();
    std::vector<float> cells(16, 0.25f);
    cells[3] = std::numeric_limits<float>::quiet_NaN();
    update_progress(*engine_, 1, HttpProgress{cells, c.done, c.total, c.speed, 5});
    const Job j = *job_by_id(*engine_, 1);
    EXPECT_EQ(j.eta, c.eta) << c.total << " " << c.done << " " << c.speed;
    EXPECT_EQ(j.done, c.done);
    EXPECT_EQ(j.total, c.total);
    EXPECT_EQ(j.connections, 5u);
    EXPECT_EQ(j.parts[3], 0.0f);  // a value that is not finite never enters a job
    EXPECT_TRUE(std::isfinite(j.speed));
    EXPECT_EQ(*engine_->progressed.lock(), std::vector<uint64_t>{1});
  }
  engine_->progressed.lock()->clear();
  update_progress(*engine_, 42, HttpProgress{});
  EXPECT_EQ(*engine_->progressed.lock(), std::vector<uint64_t>{42});
}

TEST_F(Control, SiteProgress) {
  add(make_job(1, JobState::Downloading));
  set_site_progress(*engine_, 1, 8, SiteProgress{SitePhase::Video, 100, 1000, 10.0, 4.0, 3, 10});
  Job j = *job_by_id(*engine_, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(j.parts[i], 1.0f) << i;
  EXPECT_NEAR(j.parts[4], 0.8f, 1e-5);
  for (int i = 5; i < 16; ++i) EXPECT_EQ(j.parts[i], 0.0f) << i;
  EXPECT_EQ(j.connections, 8u);
  EXPECT_EQ(j.eta, 4.0);
  EXPECT_EQ(j.phase, "video");

  set_site_progress(*engine_, 1, 8, SiteProgress{SitePhase::Audio, 5000, 0, 10.0, 0.0, 0, 0});
  j = *job_by_id(*engine_, 1);
  EXPECT_EQ(j.total, 5000u);
  EXPECT_EQ(j.parts, std::vector<float>(16, 0.0f));
  EXPECT_EQ(j.connections, 1u);

  set_site_progress(*engine_, 1, 8, SiteProgress{SitePhase::Audio, 150, 100, 10.0, 0.0, 0, 0});
  j = *job_by_id(*engine_, 1);
  EXPECT_EQ(j.total, 150u);
  EXPECT_EQ(j.parts, std::vector<float>(16, 1.0f));

  set_site_progress(*engine_, 1, 8, SiteProgress{SitePhase::Joining, 1, 2, 99.0, 7.0, 1, 2});
  const Job joined = *job_by_id(*engine_, 1);
  EXPECT_EQ(joined.phase, "joining");
  EXPECT_EQ(joined.speed, 0.0);
  EXPECT_EQ(joined.done, j.done);
  EXPECT_EQ(joined.total, j.total);
  EXPECT_EQ(joined.parts, j.parts);
  EXPECT_EQ(joined.connections, j.connections);
  EXPECT_EQ(joined.eta, j.eta);
}

}  // namespace
}  // namespace zuvant
