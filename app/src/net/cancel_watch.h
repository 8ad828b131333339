// The watch over requests that wait with a cancel flag: one thread per client wakes those whose
// flag is set, so that a waiting request needs no wake-ups of its own to notice a cancel.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zuvant {

// The requests that wait with a cancel flag, and one thread, named "cancel watch", that looks at
// their flags every kStep and wakes the requests whose flag is set. The thread starts with the
// first waiting request, sleeps while none waits, and ends with the watch, which waits for it.
class CancelWatch {
 public:
  // How often the flags of the waiting requests are looked at.
  static constexpr std::chrono::milliseconds kStep{100};

  CancelWatch() = default;
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // `multi` waits with `cancel` until the Waiting ends.
  class Waiting {
   public:
    Waiting(CancelWatch& watch, CURLM* multi, const std::atomic<bool>* cancel) : watch_(watch) {
      if (cancel && watch_.add(multi, cancel)) multi_ = multi;
    }
    ~Waiting() {
      if (multi_) watch_.remove(multi_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Whether the watch wakes the request for a cancel; when its thread could not start, the
    // request must look at its flag itself.
    bool watched() const { return multi_ != nullptr; }

   private:
    CancelWatch& watch_;
    CURLM* multi_ = nullptr;
  };

 private:
  bool add(CURLM* multi, const std::atomic<bool>* cancel);
  void remove(CURLM* multi);
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<CURLM*, const std::atomic<bool>*>> waiting_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace zuvant
