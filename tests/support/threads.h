// Makes every thread start of this process fail while it is on, as when the system has no room
// for another thread: the default stack asked of a new thread is larger than the address space.
#pragma once

#include <pthread.h>

#include <atomic>

namespace zuvant::test {

class ThreadStartsFail {
 public:
  ThreadStartsFail();
  ~ThreadStartsFail();
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

  // Thread starts fail from now on (until off() or the end of the object).
  void on();
  void off();

 private:
  pthread_attr_t saved_{};
  std::atomic<bool> on_{false};
};

}  // namespace zuvant::test
