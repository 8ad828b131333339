/*
 * All state sits behind a shared pointer that each returned fetcher captures, so runs keep working
 * on it even after the FakeFetcher object is gone. Each run records its call, counts itself active
 * for its job and then waits under the mutex. It ends on a result queued by finish, on its cancel
 * flag unless lingering is on, or after 20 s as a failure. Every change notifies the condition
 * variable, which wait_started also waits on.
 */
#include "support/fake_fetcher.h"

namespace zuvant::test {

void FakeFetcher::linger_after_cancel(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->linger = on;
}

JobFetcher FakeFetcher::fetcher() {
  return [state = state_](Engine&, const Job& job, const CancelFlag& cancel,
                          uint64_t connections) -> FetchOutcome {
    std::unique_lock lock(state->mutex);
    state->calls.push_back(Call{job, connections, cancel});
    // The active count is per job id, so max_overlap shows only parallel runs of one job.
    const int now = ++state->active[job.id];
    state->max_overlap = std::max(state->max_overlap, now);
    state->changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The outcome when neither a result nor a cancel arrives within 20 s.
    FetchOutcome result = FetchOutcome::failed("test fetch timed out");
    while (std::chrono::steady_clock::now() < deadline) {
      // Results are taken first in, first out; one queued before the run starts ends it at once.
      auto& queued = state->results[job.id];
      if (!queued.empty()) {
        result = queued.front();
        queued.erase(queued.begin());
        break;
      }
      // The flag is checked every 5 ms, since nothing notifies the condition variable when it is
      // set.
      if (cancel->load() && !state->linger) {
        result = FetchOutcome::paused();
        break;
      }
      state->changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    --state->active[job.id];
    return result;
  };
}

void FakeFetcher::finish(uint64_t id, FetchOutcome result) {
  std::lock_guard lock(state_->mutex);
  state_->results[id].push_back(std::move(result));
  state_->changed.notify_all();
}

bool FakeFetcher::wait_started(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Counts every run recorded so far, including ended ones, not only the running ones.
  return state_->changed.wait_for(lock, limit, [&] { return state_->calls.size() >= count; });
}

std::vector<FakeFetcher::Call> FakeFetcher::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

int FakeFetcher::max_overlap() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_overlap;
}

}  // namespace zuvant::test
