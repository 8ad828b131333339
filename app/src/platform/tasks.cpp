/*
 * Counts the threads it starts in a State that each thread shares, so a caller can block until the
 * count falls to zero. spawn raises the count before the thread exists, and each thread lowers it
 * as its last step.
 */
#include "platform/tasks.h"

#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace zuvant {

std::expected<void, SystemError> TaskTracker::spawn(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the thread starts, so wait_idle cannot see zero while a thread is still being
    // made.
    ++state_->running;
  }
  try {
    std::thread([state = state_, name = std::move(name), fn = std::move(fn)]() mutable {
      name_this_thread(name);
      (void)run_reporting_errors(name, fn);
      // Whatever the function held (the engine among it) goes before the count drops.
      fn = nullptr;
      std::lock_guard lock(state->mutex);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was started: the count taken above is undone, so waiters are not left blocked.
    std::lock_guard lock(state_->mutex);
    if (--state_->running == 0) state_->idle.notify_all();
    return std::unexpected(SystemError{e.code().value()});
  }
  return {};
}

bool TaskTracker::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
}

size_t TaskTracker::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace zuvant
