#include "core/tick.h"

#include <gtest/gtest.h>

#include <mutex>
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
  EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json"));
  for (int i = 4; i < 40; ++i) loop.pass();
  EXPECT_EQ(loop.passes(), 40u);
  EXPECT_EQ(inbox_reads, 10);
  EXPECT_TRUE(std::filesystem::exists(dir / "downloads.json"));
}

TEST(TickLoop, RunsOnItsOwnThreadAtItsPeriod) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path());
  static RecordingApp app;  // outlives the loop's thread, which ends on its own after the stop
  auto stop = std::make_shared<std::atomic<bool>>(false);
  start_tick_loop(
      app, engine, [](Engine&) {}, 20ms, stop);
  for (int i = 0; i < 200 && app.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app.count(), 1u);
  engine->changed = true;
  for (int i = 0; i < 200 && app.count() == 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app.count(), 2u);
  stop->store(true);
}

}  // namespace
}  // namespace zuvant
