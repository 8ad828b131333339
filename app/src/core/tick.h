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
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "platform/error.h"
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
  // The jobs in list order, keyed by id; an unchanged job keeps the text it had, and
  // shell::list_json of them is the text that jobs_to_json gives.
  std::vector<shell::ListItem> items() const;

 private:
  struct Entry {
    Job job;
    std::string key;  // the job's id as text
    std::shared_ptr<const std::string> json;
  };
  std::vector<Entry> entries_;                  // in list order
  std::unordered_map<uint64_t, size_t> by_id_;  // job id -> index in entries_
  bool made_ = false;
};

class TickLoop {
 public:
  TickLoop(shell::App& app, std::shared_ptr<Engine> engine, std::function<void(Engine&)> read_inbox)
      : app_(app), engine_(std::move(engine)), read_inbox_(std::move(read_inbox)) {}

  // One pass after the sleep: the "jobs" event when the list changed, then the inbox and the save
  // when their turn has come.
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

// The tick loop on a thread of its own, named "tick loop", from start() until stop() or the end of
// this object, both of which wait for the thread to end. An exception that escapes a pass is a
// programming error: it is reported on standard error and ends the loop.
class TickThread {
 public:
  // The system's error when no thread could be started.
  static std::expected<std::unique_ptr<TickThread>, SystemError> start(
      shell::App& app, std::shared_ptr<Engine> engine, std::function<void(Engine&)> read_inbox,
      std::chrono::milliseconds period = kTickPeriod);

  ~TickThread() { stop(); }
  TickThread(const TickThread&) = delete;
  TickThread& operator=(const TickThread&) = delete;

  // Ends the loop after the pass under way, if any, and waits for its thread.
  void stop();

 private:
  TickThread() = default;
  void run(TickLoop loop, std::chrono::milliseconds period);

  std::mutex mutex_;
  std::condition_variable stop_asked_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zuvant
