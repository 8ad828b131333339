#include "engine/job_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace zuvant {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most 10 s; its last answer.
template <typename F>
bool within_10s(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

// Runs started through the fixture end when the test ends, so that a waiter that a failed check
// left waiting returns and its thread can be joined.
class Runs : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const JobRun& run : started_) runs_.end(run);
    for (std::thread& t : threads_) t.join();
  }

  JobRun start(uint64_t job) {
    started_.push_back(runs_.start(job));
    return started_.back();
  }

  // Calls wait_for_earlier(run) on a thread of its own; the flag is set once it has returned.
  const std::atomic<bool>& wait_on_thread(const JobRun& run) {
    std::atomic<bool>& returned = returned_.emplace_back(false);
    threads_.emplace_back([this, run, &returned] {
      runs_.wait_for_earlier(run);
      returned = true;
    });
    return returned;
  }

  // True once exactly `count` runs of the job are seen waiting.
  bool seen_waiting(uint64_t job, size_t count) {
    return within_10s([&] { return runs_.waiting(job) == count; });
  }

  JobRuns runs_;
  std::vector<JobRun> started_;
  std::deque<std::atomic<bool>> returned_;  // a deque, so that the threads' references stay valid
  std::vector<std::thread> threads_;
};

TEST_F(Runs, AreNumberedAboveEveryRunBeforeThemWithAFlagOfTheirOwn) {
  const JobRun a = start(5);
  const JobRun b = start(9);
  runs_.end(a);
  const JobRun c = start(5);  // a number is never given twice, also after its run ended
  EXPECT_EQ(a.job, 5u);
  EXPECT_EQ(b.job, 9u);
  EXPECT_EQ(c.job, 5u);
  EXPECT_LT(a.number, b.number);
  EXPECT_LT(b.number, c.number);
  for (const JobRun* run : {&a, &b, &c}) {
    ASSERT_TRUE(run->cancel);
    EXPECT_FALSE(run->cancel->load());
  }
  EXPECT_NE(a.cancel, c.cancel);
  EXPECT_EQ(runs_.running(5), 1u);
  EXPECT_EQ(runs_.running(9), 1u);
}

TEST_F(Runs, StopReachesTheUnendedRunsOfItsJobOnly) {
  const JobRun ended = start(1);
  runs_.end(ended);
  const JobRun first = start(1);
  const JobRun other = start(2);
  const JobRun second = start(1);
  runs_.stop(1);
  EXPECT_TRUE(first.cancel->load());
  EXPECT_TRUE(second.cancel->load());
  EXPECT_FALSE(other.cancel->load());
  EXPECT_FALSE(ended.cancel->load());
  EXPECT_TRUE(runs_.stopping(1));
  EXPECT_FALSE(runs_.stopping(2));
  // A run started after the stop, as by a resume, starts unstopped.
  const JobRun later = start(1);
  EXPECT_FALSE(later.cancel->load());
  // A job without runs: nothing to stop.
  runs_.stop(3);
  EXPECT_FALSE(runs_.stopping(3));
  EXPECT_EQ(runs_.running(3), 0u);
}

TEST_F(Runs, ARunWaitsForEveryEarlierRunOfItsJobAndNoOther) {
  const JobRun a1 = start(1);
  const JobRun b1 = start(2);
  const JobRun a2 = start(1);  // taken, but its thread never started: no one waits on it
  const JobRun a3 = start(1);
  const JobRun a4 = start(1);

  // The first run of a job has no one to wait for, whatever runs of other jobs came before.
  const auto& a1_returned = wait_on_thread(a1);
  const auto& b1_returned = wait_on_thread(b1);
  EXPECT_TRUE(within_10s([&] { return a1_returned.load() && b1_returned.load(); }));
  EXPECT_EQ(runs_.waiting(1), 0u);

  const auto& a3_returned = wait_on_thread(a3);
  const auto& a4_returned = wait_on_thread(a4);
  ASSERT_TRUE(seen_waiting(1, 2));
  // Ends that are not theirs to wait for: another job's run, a later run that ended unused, a
  // second end of a run that already ended, and an earlier run that ends before the first.
  runs_.end(b1);
  runs_.end(start(1));
  runs_.end(b1);
  runs_.end(a2);
  EXPECT_EQ(runs_.waiting(1), 2u);
  EXPECT_FALSE(a3_returned.load());
  EXPECT_FALSE(a4_returned.load());

  // Each end lets the next run go; the one after it waits on.
  runs_.end(a1);
  EXPECT_TRUE(within_10s([&] { return a3_returned.load(); }));
  EXPECT_EQ(runs_.waiting(1), 1u);
  EXPECT_FALSE(a4_returned.load());
  runs_.end(a3);
  EXPECT_TRUE(within_10s([&] { return a4_returned.load(); }));
  EXPECT_EQ(runs_.waiting(1), 0u);
  EXPECT_EQ(runs_.running(1), 1u);  // a4, until it ends
}

TEST_F(Runs, AnEndWakesTheWaitersOfItsJobOnly) {
  const JobRun a1 = start(1);
  const JobRun b1 = start(2);
  const auto& a2_returned = wait_on_thread(start(1));
  const auto& b2_returned = wait_on_thread(start(2));
  ASSERT_TRUE(seen_waiting(1, 1));
  ASSERT_TRUE(seen_waiting(2, 1));

  runs_.end(a1);
  EXPECT_TRUE(within_10s([&] { return a2_returned.load(); }));
  EXPECT_EQ(runs_.waiting(2), 1u);
  EXPECT_FALSE(b2_returned.load());

  runs_.end(b1);
  EXPECT_TRUE(within_10s([&] { return b2_returned.load(); }));
  EXPECT_EQ(runs_.waiting(2), 0u);
}

}  // namespace
}  // namespace zuvant
