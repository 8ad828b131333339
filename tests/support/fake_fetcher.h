// A job fetcher for tests: each run blocks until the test ends it or its cancel flag is set, and
// every run is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"

namespace zuvant::test {

class FakeFetcher {
 public:
  struct Call {
    Job job;
    uint64_t connections;
    CancelFlag cancel;
  };

  // When set, a run whose flag is set still waits for finish() before it ends paused, as a fetch
  // that takes its time to stop.
  void linger_after_cancel(bool on);

  JobFetcher fetcher();

  // Ends the running (or next) run of job `id` with `result`.
  void finish(uint64_t id, FetchOutcome result);

  // Waits until `count` runs have started in all.
  bool wait_started(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::vector<Call> calls() const;
  // The most runs of one job that were fetching at the same moment.
  int max_overlap() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::map<uint64_t, std::vector<FetchOutcome>> results;
    std::map<uint64_t, int> active;
    int max_overlap = 0;
    bool linger = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zuvant::test
