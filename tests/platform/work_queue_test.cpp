#include "platform/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;

// Work runs in the order given, on one thread that is not the caller's, and a caller never waits
// for the work before it: posting returns while the first item is still held up.
TEST(WorkQueue, RunsInOrderOffTheCallersThread) {
  WorkQueue queue("test queue");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  queue.post([released] { released.wait(); });
  for (int i = 0; i < 1000; ++i) {
    queue.post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());  // all of it waits behind the first item
  }
  release.set_value();
  ASSERT_TRUE(queue.drain(10s));
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// An item that throws is reported and the queue goes on; work given after the drain began is
// dropped; the drain gives up after its limit while an item is still running.
TEST(WorkQueue, ThrowingItemsDrainAndLateWork) {
  WorkQueue queue("test queue");
  std::atomic<int> ran{0};
  testing::internal::CaptureStderr();
  queue.post([] { throw std::runtime_error("broken"); });
  queue.post([&] { ++ran; });
  std::promise<void> release;
  queue.post([f = release.get_future().share()] { f.wait(); });
  EXPECT_FALSE(queue.drain(50ms));
  queue.post([&] { ran += 10; });
  release.set_value();
  EXPECT_TRUE(queue.drain(10s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Zuvant Downloader: unexpected error in test queue: broken\n");
  EXPECT_EQ(ran.load(), 1);
}

// With no room for a thread, the work runs on the caller's thread at once.
TEST(WorkQueue, WithoutAThreadTheCallerRunsTheWork) {
  WorkQueue queue("test queue");
  std::thread::id where;
  {
    test::ThreadStartsFail fail;
    fail.on();
    testing::internal::CaptureStderr();
    queue.post([&] { where = std::this_thread::get_id(); });
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace zuvant
