/*
 * Tests the ranged download worker. read_content_range parses a Content-Range value into first,
 * last and an optional total, and download_part takes chunk indexes from a shared ChunkTable queue
 * and writes each fetched range into the part file. The fixture builds a PartTask for a loopback
 * server with 1 MiB chunks, a 1 ms retry step and a 2 s stall limit. Each test then reads the
 * table's error, done, received and queue to see how the worker ended.
 */
#include "engine/range_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/bytes.h"
#include "support/engine.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::FileBehaviour;
using test::ServedFile;
using test::TempDir;
using test::TestServer;

// A value is accepted only when it starts with bytes in any case and has first-last with first no
// larger than last. The total must be plain digits or *, and a known total must exceed last:
// "bytes 0-9/9" fails because byte 9 would lie past a 9-byte file.
TEST(RangeWorker, ContentRangeOfAnAnswer) {
  struct Case {
    std::string value;
    std::optional<std::tuple<uint64_t, uint64_t, std::optional<uint64_t>>> range;
  };
  const Case cases[] = {
      {"bytes 0-1048575/4194304", {{0, 1048575, 4194304}}},
      {"BYTES 5-5/6", {{5, 5, 6}}},
      {"bytes 3-9/*", {{3, 9, std::nullopt}}},
      {"bytes 9-3/10", std::nullopt},
      {"bytes 0-9/9", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes -1-9/10", std::nullopt},
      // The probe reads these totals; a range answer names its total in digits alone.
      {"bytes 0-9/+77", std::nullopt},
      {"bytes 0-9/1/20", std::nullopt},
      {"bytes 0-9/ 20", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_content_range(c.value);
    // ASSERT ends the test here, so the comparison below never reads an empty range.
    ASSERT_EQ(got.range.has_value(), c.range.has_value()) << c.value;
    if (got.range) {
      EXPECT_EQ(std::tuple(got.range->first, got.range->last, got.total), *c.range) << c.value;
    }
  }
}

class RangeWorkerTest : public ::testing::Test {
 protected:
  // The queued indexes are pushed in order onto the table's locked queue. The task shares cancel_
  // with the fixture, so a test can stop a running worker.
  PartTask task(uint64_t total, std::vector<uint64_t> queue) {
    auto table = std::make_shared<ChunkTable>(queue.size());
    for (auto i : queue) table->queue.lock()->push_back(i);
    PartTask t;
    t.client = client_.get();
    t.url = server_.url("/f");
    t.part_path = dir_ / "f.zuvant-part";
    t.chunk = 1024 * 1024;
    t.total = total;
    t.table = table;
    t.cancel = cancel_;
    t.timings.retry_step = 1ms;
    t.timings.stall = 2s;
    return t;
  }

  TempDir dir_;
  TestServer server_;
  std::shared_ptr<HttpClient> client_ = *HttpClient::create({"zuvant-test", 1s, 32});
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// With no part file on disk, the worker records a Disk error before sending any request.
TEST_F(RangeWorkerTest, MissingPartialFileEndsTheWorkerWithAnError) {
  auto t = task(10, {0});
  auto table = t.table;
  download_part(std::move(t));
  EXPECT_EQ(
      *table->error.lock(),
      (HttpError{HttpErrorKind::Disk, "Could not write the file: No such file or directory"}));
  EXPECT_TRUE(server_.requests().empty());
}

// An empty queue ends the worker with no error and no request.
TEST_F(RangeWorkerTest, EmptyQueueEndsTheWorkerAtOnce) {
  test::write_text(dir_ / "f.zuvant-part", "");
  auto t = task(0, {});
  auto table = t.table;
  download_part(std::move(t));
  EXPECT_FALSE(table->error.lock()->has_value());
  EXPECT_TRUE(server_.requests().empty());
}

// A body longer than its range fails the chunk, and nothing past the chunk's last byte reaches
// the file.
TEST_F(RangeWorkerTest, NothingIsWrittenPastTheChunksEnd) {
  const uint64_t chunk = 1024 * 1024;
  const std::string content = test::pattern_bytes(2 * chunk);
  FileBehaviour longer;
  // body_delta of 1 has the server send a body longer than the range asked for.
  longer.body_delta = 1;
  ServedFile file(content, longer);
  server_.route("/f", file.handler());
  test::write_text(dir_ / "f.zuvant-part", std::string(content.size(), '\0'));
  auto t = task(content.size(), {0});
  auto table = t.table;
  download_part(std::move(t));
  EXPECT_EQ(*table->error.lock(),
            (HttpError{HttpErrorKind::Mismatch, "The connection closed early"}));
  EXPECT_FALSE(table->done[0].load());
  // The second chunk's bytes must still be zeros, so nothing from the longer body was written past
  // the first chunk's end.
  EXPECT_EQ(test::read_text(dir_ / "f.zuvant-part").substr(chunk), std::string(chunk, '\0'));
}

TEST_F(RangeWorkerTest, PauseWhileStreamingPutsTheChunkBackAtTheFront) {
  const std::string content = test::pattern_bytes(2 * 1024 * 1024);
  FileBehaviour slow;
  slow.rate = 512 * 1024;
  ServedFile file(content, slow);
  server_.route("/f", file.handler());
  test::write_text(dir_ / "f.zuvant-part", std::string(content.size(), '\0'));
  auto t = task(content.size(), {0, 1});
  auto table = t.table;
  std::thread worker([t = std::move(t)]() mutable { download_part(std::move(t)); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Wait up to 5 s for chunk 0's first bytes, so the cancel lands while that chunk streams.
  while (table->received[0].load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  cancel_->store(true);
  worker.join();
  EXPECT_GT(table->received[0].load(), 0u);
  EXPECT_FALSE(table->done[0].load());
  EXPECT_FALSE(table->error.lock()->has_value());
  // Cancelling ends the worker without an error: chunk 0 goes back to the front ahead of 1, and
  // only one range was requested.
  EXPECT_EQ(*table->queue.lock(), (std::deque<uint64_t>{0, 1}));
  EXPECT_EQ(file.ranges_asked().size(), 1u);
}

}  // namespace
}  // namespace zuvant
