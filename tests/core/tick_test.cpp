#include "core/tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/control.h"
#include "support/engine.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;

class RecordingApp : public shell::App {
 public:
  void emit(const std::string& event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, std::move(payload));
  }
  void bring_forward() override {}
  size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(TickLoop, Passes) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path());
  RecordingApp app;
  int inbox_reads = 0;
  TickLoop loop(app, engine, [&](Engine&) { ++inbox_reads; });

  // The first pass sends the list although nothing changed since the engine was made.
  loop.pass();
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0], (std::pair<std::string, std::string>{"jobs", "[]"}));
  // No change, no event; many changes between two passes give one.
  loop.pass();
  EXPECT_EQ(app.events.size(), 1u);
  engine->jobs.lock()->push_back(test::make_job(1, JobState::Downloading));
  for (int i = 0; i < 100; ++i)
    update_progress(*engine, 1, HttpProgress{{}, static_cast<uint64_t>(i), 100, 1.0, 1});
  loop.pass();
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_NE(app.events[1].second.find("\"done\":99"), std::string::npos);
  // The inbox every 4th pass, the save every 40th.
  EXPECT_EQ(inbox_reads, 0);
  loop.pass();
  EXPECT_EQ(inbox_reads, 1);
  ASSERT_TRUE(flush_saves(*engine));  // nothing was asked for: nothing is written
  EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json"));
  for (int i = 4; i < 40; ++i) loop.pass();
  EXPECT_EQ(loop.passes(), 40u);
  EXPECT_EQ(inbox_reads, 10);
  ASSERT_TRUE(flush_saves(*engine));
  EXPECT_TRUE(std::filesystem::exists(dir / "downloads.json"));
}

TEST(TickLoop, AChangedFlagWithTheSameListSendsNothing) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path());
  engine->jobs.lock()->push_back(test::make_job(1, JobState::Done));
  RecordingApp app;
  TickLoop loop(app, engine, [](Engine&) {});
  loop.pass();
  ASSERT_EQ(app.events.size(), 1u);
  engine->changed = true;
  loop.pass();
  EXPECT_EQ(app.events.size(), 1u);
  engine->jobs.lock()->at(0).error = "changed";
  engine->changed = true;
  loop.pass();
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_NE(app.events[1].second.find("\"error\":\"changed\""), std::string::npos);
}

// After each change of the list, the kept text is the whole list's JSON, and a second update
// without a change reports none.
TEST(JobListText, FollowsEveryKindOfChange) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path());
  using List = std::vector<Job>;
  const std::vector<std::pair<const char*, std::function<void(List&)>>> steps = {
      {"empty", [](List&) {}},
      {"three added",
       [](List& l) {
         for (uint64_t id : {1, 2, 3}) l.push_back(test::make_job(id, JobState::Waiting));
       }},
      {"a figure of one", [](List& l) { l.at(1).done = 5; }},
      {"one in the middle removed", [](List& l) { l.erase(l.begin() + 1); }},
      {"reordered", [](List& l) { std::swap(l.at(0), l.at(1)); }},
      {"one added in front",
       [](List& l) { l.insert(l.begin(), test::make_job(9, JobState::Done)); }},
      {"a part cell of one", [](List& l) { l.at(2).parts = bar_from_fraction(0.5f); }},
      {"a text with quotes and a line break", [](List& l) { l.at(0).title = "a \"b\"\nc"; }},
      {"two jobs of one id", [](List& l) { l.push_back(l.at(0)); }},
      {"all removed", [](List& l) { l.clear(); }},
  };
  JobListText list;
  for (const auto& [name, step] : steps) {
    step(*engine->jobs.lock());
    EXPECT_TRUE(list.update(*engine)) << name;
    EXPECT_EQ(shell::list_json(list.items()), jobs_to_json(snapshot_jobs(*engine))) << name;
    // Each item goes by its job's id.
    const auto items = list.items();
    const auto jobs = snapshot_jobs(*engine);
    ASSERT_EQ(items.size(), jobs.size()) << name;
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(items[i].key, std::to_string(jobs[i].id)) << name;
    EXPECT_FALSE(list.update(*engine)) << name;
    EXPECT_EQ(shell::list_json(list.items()), jobs_to_json(snapshot_jobs(*engine))) << name;
  }
}

// A job's text is made when the job changes: the others keep the text they had.
TEST(JobListText, MakesTheTextOfChangedJobsOnly) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path());
  for (uint64_t id : {1, 2, 3}) engine->jobs.lock()->push_back(test::make_job(id));
  JobListText list;
  ASSERT_TRUE(list.update(*engine));
  const auto before = list.items();
  engine->jobs.lock()->at(1).done = 7;
  ASSERT_TRUE(list.update(*engine));
  const auto after = list.items();
  EXPECT_EQ(after[0].json, before[0].json);
  EXPECT_NE(after[1].json, before[1].json);
  EXPECT_EQ(after[2].json, before[2].json);
  {
    auto jobs = engine->jobs.lock();
    jobs->erase(jobs->begin());
  }
  ASSERT_TRUE(list.update(*engine));
  const auto moved = list.items();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].key, "2");
  EXPECT_EQ(moved[0].json, after[1].json);
  EXPECT_EQ(moved[1].json, after[2].json);
}

// While only progress is reported, the tick compares the reporting jobs alone; every other change
// sets the engine's flag, and then the whole list is compared. A list of another shape than the
// one the tick holds is compared whole too.
TEST(TickLoop, ProgressIsComparedForTheReportingJobsAlone) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path());
  for (uint64_t id : {1, 2}) engine->jobs.lock()->push_back(test::make_job(id, JobState::Downloading));
  RecordingApp app;
  TickLoop loop(app, engine, [](Engine&) {});
  const auto sent = [&] { return app.events.back().second; };
  const auto list = [&] { return jobs_to_json(snapshot_jobs(*engine)); };
  const auto report = [&](uint64_t id, uint64_t done) {
    update_progress(*engine, id, HttpProgress{{}, done, 100, 1.0, 1});
  };
  loop.pass();
  ASSERT_EQ(app.events.size(), 1u);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool sends;
    bool whole;  // the list sent is the engine's whole list as it stands
  };
  const Step steps[] = {
      {"a report", [&] { report(1, 7); }, true, true},
      {"a report of the figures the page has", [&] { report(1, 7); }, false, false},
      {"a title changed without the flag, and a report of another job",
       [&] {
         engine->jobs.lock()->at(1).title = "not flagged";
         report(1, 8);
       },
       true, false},
      {"the flag", [&] { engine->changed = true; }, true, true},
      {"a job added without the flag, and a report",
       [&] {
         engine->jobs.lock()->push_back(test::make_job(3, JobState::Waiting));
         report(1, 9);
       },
       true, true},
      {"two jobs swapped without the flag, and a report of one of them",
       [&] {
         {
           auto jobs = engine->jobs.lock();
           std::swap(jobs->at(1), jobs->at(2));
         }
         report(2, 10);
       },
       true, true},
      {"a report of a job the tick does not know",
       [&] {
         engine->jobs.lock()->at(0).title = "seen";
         report(42, 1);
       },
       true, true},
  };
  for (const auto& step : steps) {
    const size_t before = app.events.size();
    step.change();
    loop.pass();
    ASSERT_EQ(app.events.size(), before + (step.sends ? 1 : 0)) << step.what;
    if (step.sends) {
      EXPECT_EQ(sent() == list(), step.whole) << step.what;
    }
  }
  // The report's figures went out although the other change did not.
  EXPECT_NE(app.events.at(2).second.find("\"done\":8"), std::string::npos);
  EXPECT_EQ(app.events.at(2).second.find("not flagged"), std::string::npos);
}

TEST(TickLoop, RunsOnItsOwnThreadAtItsPeriodUntilStopped) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path());
  RecordingApp app;
  std::atomic<int> inbox_reads{0};
  auto tick = TickThread::start(
      app, engine, [&](Engine&) { ++inbox_reads; }, 20ms);
  ASSERT_TRUE(tick);
  for (int i = 0; i < 200 && app.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app.count(), 1u);
  engine->jobs.lock()->push_back(test::make_job(1, JobState::Waiting));
  engine->changed = true;
  for (int i = 0; i < 200 && app.count() == 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app.count(), 2u);
  // Once stop() has returned, the thread has ended: nothing runs any more.
  (*tick)->stop();
  const int reads = inbox_reads;
  engine->jobs.lock()->push_back(test::make_job(2, JobState::Waiting));
  engine->changed = true;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app.count(), 2u);
  EXPECT_EQ(inbox_reads, reads);
}

// Whatever a pass throws, std::exception or not, ends the loop with a report and leaves the
// process running; a stop afterwards finds the thread ended.
TEST(TickLoop, AnExceptionEndsTheLoopLoudly) {
  struct NotStd {};
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"std::exception", [] { throw std::runtime_error("inbox broke"); }},
      {"other", [] { throw NotStd{}; }},
  };
  for (const auto& [what, thrower] : cases) {
    test::TempDir dir;
    auto engine = test::make_engine(dir.path());
    RecordingApp app;
    std::atomic<int> inbox_reads{0};
    testing::internal::CaptureStderr();
    auto tick = TickThread::start(
        app, engine,
        [&, thrower = thrower](Engine&) {
          ++inbox_reads;
          thrower();
        },
        5ms);
    ASSERT_TRUE(tick) << what;
    for (int i = 0; i < 400 && inbox_reads == 0; ++i) std::this_thread::sleep_for(5ms);
    // The loop has ended: changes of the list are no longer sent.
    const size_t sent = app.count();
    engine->jobs.lock()->push_back(test::make_job(1, JobState::Waiting));
    engine->changed = true;
    std::this_thread::sleep_for(100ms);
    (*tick)->stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inbox_reads, 1) << what;
    EXPECT_EQ(app.count(), sent) << what;
    EXPECT_NE(err.find("unexpected error in the tick loop"), std::string::npos) << what << err;
  }
}

// Woken between two passes, the loop sends the list's changes at once; with a period far longer
// than the test, every event comes from a wake-up.
TEST(TickLoop, AWakeUpSendsTheChangesBeforeThePassIsDue) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path());
  RecordingApp app;
  std::atomic<int> inbox_reads{0};
  auto wake = std::make_shared<TickWake>();
  auto tick = TickThread::start(
      app, engine, [&](Engine&) { ++inbox_reads; }, 1h, wake);
  ASSERT_TRUE(tick);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.count(), 0u);
  wake->wake();
  for (int i = 0; i < 400 && app.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app.count(), 1u);
  // A wake-up without a change sends nothing; one after a change sends it.
  wake->wake();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.count(), 1u);
  engine->jobs.lock()->push_back(test::make_job(1, JobState::Paused));
  engine->changed = true;
  wake->wake();
  for (int i = 0; i < 400 && app.count() == 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(app.count(), 2u);
  {
    std::lock_guard lock(app.mutex);
    EXPECT_NE(app.events[1].second.find("\"state\":\"paused\""), std::string::npos);
  }
  // Wake-ups are no passes: the inbox waits for the period. A stop ends the hour's wait.
  EXPECT_EQ(inbox_reads, 0);
  (*tick)->stop();
}

}  // namespace
}  // namespace zuvant
