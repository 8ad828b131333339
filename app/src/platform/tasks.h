// Detached threads that are counted, so that a test (or a restart) can wait until all are done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace zuvant {

class TaskTracker {
 public:
  TaskTracker() : state_(std::make_shared<State>()) {}

  // Runs `fn` on a new detached thread named `name` (at most 15 bytes are kept). An exception
  // that escapes `fn` is a programming error: it is reported on standard error and ends only
  // that thread. The system's error when no thread could be started (`fn` is then dropped).
  std::expected<void, SystemError> spawn(std::string name, std::function<void()> fn);

  // Waits until no spawned thread is running; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;

  size_t running() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable idle;
    size_t running = 0;
  };
  // Shared with the threads, so that a thread may outlive the tracker's owner.
  std::shared_ptr<State> state_;
};

}  // namespace zuvant
