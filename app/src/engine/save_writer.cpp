#include "engine/save_writer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/thread.h"

namespace zuvant {

SaveWriter::SaveWriter(std::function<void()> write, std::chrono::milliseconds spacing)
    : write_(std::move(write)), spacing_(spacing) {}

SaveWriter::~SaveWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    urgent_ = asked_;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SaveWriter::request() {
  std::unique_lock lock(mutex_);
  const uint64_t asked = ++asked_;
  if (thread_.joinable()) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (!stopping_) {
    try {
      thread_ = std::thread([this] { run(); });
      return;
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "Zuvant Downloader: no thread for the saves (%s); saving at once\n",
                   e.what());
    }
  }
  // No writer thread: the caller writes.
  taken_ = std::max(taken_, asked);
  lock.unlock();
  write_();
  lock.lock();
  done_ = std::max(done_, asked);
  ++writes_;
  written_.notify_all();
}

bool SaveWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t target = asked_;
  if (done_ >= target) return true;
  urgent_ = std::max(urgent_, target);
  wake_.notify_all();
  return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

uint64_t SaveWriter::requests() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

uint64_t SaveWriter::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void SaveWriter::run() {
  name_this_thread("saves");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return asked_ > taken_ || stopping_; });
    if (asked_ == taken_) return;  // ending, with nothing left to write
    // Counted from the end of the last write, so that the files are rewritten at most once a
    // `spacing` however long a write takes.
    if (last_end_) {
      wake_.wait_until(lock, *last_end_ + spacing_, [&] { return urgent_ > taken_; });
    }
    const uint64_t covered = asked_;
    taken_ = covered;
    lock.unlock();
    try {
      write_();
    } catch (const std::exception& e) {
      // A programming error or no memory: this save is lost, the next one tries again.
      std::fprintf(stderr, "Zuvant Downloader: unexpected error while saving: %s\n", e.what());
    }
    lock.lock();
    last_end_ = std::chrono::steady_clock::now();
    done_ = covered;
    ++writes_;
    written_.notify_all();
  }
}

}  // namespace zuvant
