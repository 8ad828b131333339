// The runs of the jobs: each from the moment the scheduler starts it to its very end, with the
// flag that asks it to stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zuvant {

// A running job's stop request: set by a pause, checked by the fetchers.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One run of a job: the job's id, the run's own number and its stop request.
struct JobRun {
  uint64_t job = 0;
  uint64_t number = 0;
  CancelFlag cancel;
};

// Every run that has started and not yet ended, under one lock. Runs of one job never overlap:
// a run waits for the runs of its job that started before it.
class JobRuns {
 public:
  // A new run of the job, not asked to stop, numbered above every run before it.
  JobRun start(uint64_t job);
  // Asks every run of the job that has not ended to stop.
  void stop(uint64_t job);
  // Waits until every run of the job that started before `run` has ended.
  void wait_for_earlier(const JobRun& run);
  // The run has ended: later runs of its job no longer wait for it.
  void end(const JobRun& run);

  // The three below are for tests only: the program never asks, and nothing else it offers shows
  // a run that was left behind, a stop that reached a run, or the moment a new run waits.
  // How many runs of the job have started and not ended.
  size_t running(uint64_t job) const;
  // Whether a run of the job that has not ended was asked to stop.
  bool stopping(uint64_t job) const;
  // How many runs of the job are held in wait_for_earlier, waiting for an earlier run to end. A
  // test sees through it the moment a new run waits, instead of guessing it with a pause.
  size_t waiting(uint64_t job) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  // Per job, its runs in the order they started.
  std::unordered_map<uint64_t, std::vector<JobRun>> runs_;
  // Per job, how many of its runs wait in wait_for_earlier.
  std::unordered_map<uint64_t, size_t> waiting_;
  uint64_t next_number_ = 1;
};

}  // namespace zuvant
