// The tick loop: the page hears of every change of the job list within one period, the inbox is
// read every 4th pass and the saved files are written every 40th.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/engine.h"
#include "shell/shell.h"

namespace zuvant {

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
  uint32_t passes_ = 0;  // wraps; 0 counts as a multiple of 4 and of 40
};

inline constexpr std::chrono::milliseconds kTickPeriod{300};

// Runs the loop on its own detached thread until the process ends (or `stop` is set).
void start_tick_loop(shell::App& app, std::shared_ptr<Engine> engine,
                     std::function<void(Engine&)> read_inbox,
                     std::chrono::milliseconds period = kTickPeriod,
                     std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace zuvant
