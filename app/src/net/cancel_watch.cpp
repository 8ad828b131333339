#include "net/cancel_watch.h"

#include <algorithm>
#include <system_error>

#include "platform/thread.h"

namespace zuvant {

CancelWatch::~CancelWatch() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool CancelWatch::add(CURLM* multi, const std::atomic<bool>* cancel) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread now (the process limit, say): a later request tries again.
      return false;
    }
  }
  waiting_.emplace_back(multi, cancel);
  if (waiting_.size() == 1) changed_.notify_one();
  return true;
}

void CancelWatch::remove(CURLM* multi) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const auto& w) { return w.first == multi; });
  if (it != waiting_.end()) waiting_.erase(it);
}

void CancelWatch::run() {
  name_this_thread("cancel watch");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || !waiting_.empty(); });
    if (ending_) return;
    changed_.wait_for(lock, kStep, [&] { return ending_; });
    if (ending_) return;
    // A multi handle is removed only under the lock, so each one here is alive.
    for (const auto& [multi, cancel] : waiting_) {
      if (cancel->load()) curl_multi_wakeup(multi);
    }
  }
}

}  // namespace zuvant
