// The one writer of the saved files: a thread of its own that writes the newest state whenever a
// save was asked for, so that no caller waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zuvant {

// The least time from the end of one write to the start of the next while saves keep being asked
// for.
inline constexpr std::chrono::milliseconds kSaveSpacing{1000};

// Each write makes its texts when it starts, so one write covers every save asked for before it.
// A save asked for while a write runs is folded into the next one, and the writes stand at least
// `spacing` apart: a burst of changes costs one or two writes, a long run of them one per
// `spacing`, and every change is on the disk within about `spacing` of being made.
class SaveWriter {
 public:
  // `write` does one whole save; it runs on the writer's thread, never on two threads at once.
  explicit SaveWriter(std::function<void()> write,
                      std::chrono::milliseconds spacing = kSaveSpacing);
  // Writes what is still pending, then ends the thread.
  ~SaveWriter();
  SaveWriter(const SaveWriter&) = delete;
  SaveWriter& operator=(const SaveWriter&) = delete;

  // Asks for a save of the state as it is now and returns at once. The first call starts the
  // thread; when no thread can be started, the save is written on the caller's thread.
  void request();
  // Writes every save asked for so far, without waiting for the spacing, and waits until it is
  // written; false when `limit` passed first.
  bool flush(std::chrono::milliseconds limit);
  // How many saves were asked for, and how many writes were made.
  uint64_t requests() const;
  uint64_t writes() const;

 private:
  void run();

  std::function<void()> write_;
  const std::chrono::milliseconds spacing_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer waits for work here
  std::condition_variable written_;  // flushes wait for a write here
  uint64_t asked_ = 0;               // the number of the last save asked for
  uint64_t taken_ = 0;               // saves up to this one are covered by a write that started
  uint64_t done_ = 0;                // saves up to this one are written
  uint64_t urgent_ = 0;  // saves up to this one are written without waiting for the spacing
  uint64_t writes_ = 0;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_end_;
  std::thread thread_;
};

}  // namespace zuvant
