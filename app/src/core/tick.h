// The tick loop: the page hears of every change of the job list within one period, the inbox is
// read every 4th pass and the saved files are written every 40th.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "platform/error.h"
#include "shell/shell.h"

namespace zuvant {

// The job list as the page was last sent it, kept between passes: each job's JSON text is made
// when that job changes, not on every pass. Under the jobs lock only each job's digest of what
// the page shows (page_digest), its comparison with the kept one, and a copy of the jobs that
// differ take place; an entry keeps its job's digest and text, not a copy of the job.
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
  std::vector<shell::ListItem> items() const;

 private:
  struct Entry {
    uint64_t id = 0;
    uint64_t digest = 0;  // page_digest of the job whose text this is
    std::string key;      // the job's id as text
    std::shared_ptr<const std::string> json;
  };
  // A job that is new or changed: where it stands in the list, its digest and a copy.
  struct Changed {
    size_t at;
    uint64_t digest;
    Job job;
  };
  std::vector<Entry> entries_;                  // in list order
  std::unordered_map<uint64_t, size_t> by_id_;  // job id -> index in entries_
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
  // The "jobs" event when the list changed, between two passes: the page shows a command's change
  // without waiting for the next pass.
  void send_changes();
  uint32_t passes() const { return passes_; }

 private:
  shell::App& app_;
  std::shared_ptr<Engine> engine_;
  std::function<void(Engine&)> read_inbox_;
  JobListText list_;
  uint32_t passes_ = 0;  // wraps; 0 counts as a multiple of 4 and of 40
};

inline constexpr std::chrono::milliseconds kTickPeriod{300};

// Wakes the tick loop between two passes, for the changes that a command made: the loop sends
// them at once (send_changes) and keeps the period of its passes.
class TickWake {
 public:
  void wake();
  // Waits until `deadline` or a wake-up, whichever comes first; true when woken.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
};

// The tick loop on a thread of its own, named "tick loop", from start() until stop() or the end of
// this object, both of which wait for the thread to end. An exception that escapes a pass is a
// programming error: it is reported on standard error and ends the loop. With a `wake`, a wake-up
// between two passes sends the list's changes at once.
class TickThread {
 public:
  // The system's error when no thread could be started.
  static std::expected<std::unique_ptr<TickThread>, SystemError> start(
      shell::App& app, std::shared_ptr<Engine> engine, std::function<void(Engine&)> read_inbox,
      std::chrono::milliseconds period = kTickPeriod, std::shared_ptr<TickWake> wake = nullptr);

  ~TickThread() { stop(); }
  TickThread(const TickThread&) = delete;
  TickThread& operator=(const TickThread&) = delete;

  // Ends the loop after the pass under way, if any, and waits for its thread.
  void stop();

 private:
  TickThread() = default;
  void run(TickLoop loop, std::chrono::milliseconds period);
  bool stopping();

  std::mutex mutex_;
  std::condition_variable stop_asked_;
  bool stopping_ = false;
  std::shared_ptr<TickWake> wake_;
  std::thread thread_;
};

}  // namespace zuvant
