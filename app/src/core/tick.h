// The tick loop: the page hears of every change of the job list within one period, the inbox is
// read every 4th pass and the saved files are written every 40th.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "shell/shell.h"

namespace zuvant {

// The job list as the page was last sent it, kept between passes: each job's JSON text is made
// when that job changes, not on every pass. Under the jobs lock only a comparison with the kept
// copy of each job and a copy of those that differ take place.
class JobListText {
 public:
  // Brings the list up to date with the engine's; false when nothing changed since the last call
  // (the first call always gives true).
  bool update(Engine& engine);
  // The same when only the jobs of these ids may have changed, in place: only they are compared.
  // When the list is not the one it holds (another length, a job elsewhere or unknown) it is
  // compared whole, as `update` does.
  bool update_jobs(Engine& engine, std::span<const uint64_t> ids);
  // The jobs in list order, keyed by id; an unchanged job keeps the text it had, and
  // shell::list_json of them is the text that jobs_to_json gives.
  std::vector<shell::ListItem> items() const { return items_; }

 private:
  std::vector<Job> jobs_;                       // the kept copies, in list order
  std::vector<shell::ListItem> items_;          // their keys and texts, in the same order
  std::unordered_map<uint64_t, size_t> by_id_;  // job id -> index (of the first of that id)
  bool made_ = false;
};

class TickLoop {
 public:
  TickLoop(shell::App& app, std::shared_ptr<Engine> engine, std::function<void(Engine&)> read_inbox)
      : app_(app), engine_(std::move(engine)), read_inbox_(std::move(read_inbox)) {}

  // One pass after the sleep: the "jobs" event when the list changed (compared whole when the
  // engine's `changed` is set, else only the jobs that reported progress), then the inbox and the
  // save when their turn has come.
  void pass();
  uint32_t passes() const { return passes_; }

 private:
  shell::App& app_;
  std::shared_ptr<Engine> engine_;
  std::function<void(Engine&)> read_inbox_;
  JobListText list_;
  uint32_t passes_ = 0;  // wraps; 0 counts as a multiple of 4 and of 40
};

inline constexpr std::chrono::milliseconds kTickPeriod{300};

// Runs the loop on its own detached thread until the process ends (or `stop` is set).
void start_tick_loop(shell::App& app, std::shared_ptr<Engine> engine,
                     std::function<void(Engine&)> read_inbox,
                     std::chrono::milliseconds period = kTickPeriod,
                     std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace zuvant
