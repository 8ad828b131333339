#include "engine/save_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;

// The state that the writer saves, and what each of its writes found: the value, the thread and
// the moments the write started and ended. A write takes `takes`.
struct Recorded {
  std::atomic<int> state{0};
  std::mutex mutex;
  std::condition_variable wrote;
  std::vector<int> values;
  std::vector<std::thread::id> threads;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::vector<std::chrono::steady_clock::time_point> ends;
  std::chrono::milliseconds takes{0};

  std::function<void()> write() {
    return [this] {
      const auto start = std::chrono::steady_clock::now();
      const int value = state.load();
      std::this_thread::sleep_for(takes);
      std::lock_guard lock(mutex);
      values.push_back(value);
      threads.push_back(std::this_thread::get_id());
      starts.push_back(start);
      ends.push_back(std::chrono::steady_clock::now());
      wrote.notify_all();
    };
  }
  // Waits (at most 10 s) until `n` writes were made.
  bool wait_writes(size_t n) {
    std::unique_lock lock(mutex);
    return wrote.wait_for(lock, 10s, [&] { return values.size() >= n; });
  }
  std::vector<int> written() {
    std::lock_guard lock(mutex);
    return values;
  }
};

// A burst of saves costs one or two writes, and the last state is the one on the disk. The first
// save after a quiet time is written without anyone waiting for it, on the writer's own thread.
TEST(SaveWriter, ABurstIsFoldedIntoOneOrTwoWrites) {
  for (const int burst : {1, 2, 1000}) {
    SCOPED_TRACE(burst);
    Recorded r;
    SaveWriter writer(r.write(), std::chrono::hours(1));
    for (int i = 1; i <= burst; ++i) {
      r.state = i;
      writer.request();
    }
    ASSERT_TRUE(r.wait_writes(1));  // no flush: the first write comes by itself
    ASSERT_TRUE(writer.flush(10s));
    const auto values = r.written();
    EXPECT_LE(values.size(), 2u);
    EXPECT_EQ(values.back(), burst);
    EXPECT_EQ(writer.requests(), static_cast<uint64_t>(burst));
    EXPECT_EQ(writer.writes(), values.size());
    EXPECT_NE(r.threads[0], std::this_thread::get_id());
  }
}

// A save asked for within the spacing of the last write waits for it; when the writer ends (the
// program ends), what it still holds is written.
TEST(SaveWriter, APendingSaveIsWrittenAtTheEnd) {
  Recorded r;
  {
    SaveWriter writer(r.write(), std::chrono::hours(1));
    r.state = 1;
    writer.request();
    ASSERT_TRUE(r.wait_writes(1));
    r.state = 2;
    writer.request();
    r.state = 3;
    writer.request();
    EXPECT_EQ(r.written(), std::vector<int>{1});  // held back by the spacing
  }
  EXPECT_EQ(r.written(), (std::vector<int>{1, 3}));
}

// While saves keep coming, the writes stand at least the spacing apart, counted from the end of
// one to the start of the next however long a write takes, and they go on being made (a change
// waits about one spacing, not until the saves stop).
TEST(SaveWriter, WritesStandTheSpacingApartWhileSavesKeepComing) {
  Recorded r;
  r.takes = 15ms;
  constexpr auto kSpacing = 40ms;
  SaveWriter writer(r.write(), kSpacing);
  const auto until = std::chrono::steady_clock::now() + 400ms;
  int i = 0;
  while (std::chrono::steady_clock::now() < until && i < 100000) {
    r.state = ++i;
    writer.request();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(writer.flush(10s));
  const auto values = r.written();
  EXPECT_GE(values.size(), 3u);
  EXPECT_EQ(values.back(), i);
  for (size_t k = 1; k < r.starts.size(); ++k) {
    // The last write is the flush's, which does not wait.
    if (k + 1 < r.starts.size()) {
      EXPECT_GE(r.starts[k] - r.ends[k - 1], kSpacing) << k;
    }
    EXPECT_GE(values[k], values[k - 1]);
  }
}

// With no room for a thread the save is written at once, on the caller's thread.
TEST(SaveWriter, WithoutAThreadTheCallerWrites) {
  Recorded r;
  SaveWriter writer(r.write(), std::chrono::hours(1));
  test::ThreadStartsFail fail;
  fail.on();
  r.state = 7;
  writer.request();
  fail.off();
  ASSERT_EQ(r.written(), std::vector<int>{7});
  EXPECT_EQ(r.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(writer.flush(1s));
}

}  // namespace
}  // namespace zuvant
