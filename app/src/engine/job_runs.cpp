/*
 * Tracks each job's runs under one mutex. start numbers a run and appends it to its job's list.
 * wait_for_earlier blocks on the condition variable until that run is the oldest of its job. end
 * removes the run and wakes every waiter. stop sets the shared flags of all the job's current
 * runs, including runs still waiting. The order start, wait_for_earlier, end is what keeps runs of
 * one job from overlapping.
 */
#include "engine/job_runs.h"

#include <algorithm>

namespace zuvant {

JobRun JobRuns::start(uint64_t job) {
  std::lock_guard lock(mutex_);
  // The counter rises under the lock across all jobs, so each list stays sorted by number.
  JobRun run{job, next_number_++, std::make_shared<std::atomic<bool>>(false)};
  runs_[job].push_back(run);
  return run;
}

void JobRuns::stop(uint64_t job) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(job); it != runs_.end()) {
    for (const JobRun& run : it->second) run.cancel->store(true);
  }
}

void JobRuns::wait_for_earlier(const JobRun& run) {
  std::unique_lock lock(mutex_);
  // Runs are kept in start order: a run's turn comes when it is the first of its job.
  const auto turn = [&] {
    const auto it = runs_.find(run.job);
    // A run that has already ended, or whose list is gone, does not wait.
    return it == runs_.end() || it->second.empty() || it->second.front().number >= run.number;
  };
  if (turn()) return;
  ++waiting_[run.job];
  ended_.wait(lock, turn);
  // The entry is erased at zero, so the map keeps no jobs that nobody waits on.
  if (--waiting_[run.job] == 0) waiting_.erase(run.job);
}

void JobRuns::end(const JobRun& run) {
  {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(run.job);
    if (it == runs_.end()) return;
    // Removal goes by number, so ending the same run twice finds nothing the second time.
    std::erase_if(it->second, [&](const JobRun& r) { return r.number == run.number; });
    if (it->second.empty()) runs_.erase(it);
  }
  // notify_all is needed because waiters of every job share this one condition variable.
  ended_.notify_all();
}

size_t JobRuns::running(uint64_t job) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(job);
  return it == runs_.end() ? 0 : it->second.size();
}

bool JobRuns::stopping(uint64_t job) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(job);
  return it != runs_.end() && std::any_of(it->second.begin(), it->second.end(),
                                          [](const JobRun& r) { return r.cancel->load(); });
}

size_t JobRuns::waiting(uint64_t job) const {
  std::lock_guard lock(mutex_);
  const auto it = waiting_.find(job);
  return it == waiting_.end() ? 0 : it->second;
}

}  // namespace zuvant
