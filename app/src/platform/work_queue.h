// A thread of its own that runs the work handed to it one item at a time, in the order given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zuvant {

class WorkQueue {
 public:
  // `name` names the thread (at most 15 bytes are kept).
  explicit WorkQueue(std::string name);
  // Runs what is still queued, then ends the thread.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `fn` behind the work already given and returns at once; the first call starts the
  // thread. When no thread can be started, `fn` runs on the caller's thread. An exception that
  // escapes `fn` is a programming error: it is reported on standard error and the queue goes on.
  // Work given after `drain` began is dropped.
  void post(std::function<void()> fn);
  // Takes no more work and waits until the queued work has run; false when `limit` passed first
  // (the work left then runs on until the process ends).
  bool drain(std::chrono::milliseconds limit);

 private:
  void run();
  void run_one(const std::function<void()>& fn) const;

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool draining_ = false;
  std::thread thread_;
};

}  // namespace zuvant
