/*
 * One lazily started thread takes functions from a deque under a mutex and runs them in order.
 * wake_ signals new work or draining, and idle_ signals an empty queue with nothing running. drain
 * and the destructor set draining_, after which the thread runs what is left and ends.
 */
#include "platform/work_queue.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/thread.h"

namespace zuvant {

WorkQueue::WorkQueue(std::string name) : name_(std::move(name)) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WorkQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (draining_) return;
    if (!thread_.joinable()) {
      try {
        // Started under the lock, so two posts cannot both start a thread.
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "Zuvant Downloader: no thread for %s (%s)\n", name_.c_str(), e.what());
      }
    }
    if (thread_.joinable()) {
      queue_.push_back(std::move(fn));
      wake_.notify_one();
      return;
    }
  }
  // Reached only when no thread could be started: the work runs here, outside the lock.
  run_one(fn);
}

bool WorkQueue::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  draining_ = true;
  wake_.notify_all();
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

void WorkQueue::run_one(const std::function<void()>& fn) const {
  (void)run_reporting_errors(name_, fn);
}

void WorkQueue::run() {
  name_this_thread(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || draining_; });
    if (queue_.empty()) {
      idle_.notify_all();
      return;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    // While an item runs outside the lock, the queue alone already looks empty, so busy_ keeps
    // drain waiting.
    busy_ = true;
    lock.unlock();
    run_one(fn);
    fn = nullptr;  // what the work held goes before the next item
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace zuvant
