#include "engine/http_download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "engine/resume_record.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "support/bytes.h"
#include "support/engine.h"
#include "support/http_server.h"
#include "support/missing_part.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace zuvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileBehaviour;
using test::pattern_bytes;
using test::read_text;
using test::Reply;
using test::Request;
using test::ServedFile;
using test::sha256_hex;
using test::TempDir;
using test::TestServer;
using test::write_text;

constexpr uint64_t kMiB = 1024 * 1024;

// ---- Pieces without a network ----

TEST(HttpDownloadParts, TotalFromContentRange) {
  struct Case {
    std::string value;
    std::optional<uint64_t> total;
  };
  const Case cases[] = {
      {"bytes 0-0/1234", 1234},
      {"500", 500},
      {"bytes 0-0/+77", 77},
      {"bytes 0-0/ 77", std::nullopt},
      {"bytes 0-0/*", std::nullopt},
      {"bytes 0-0/12a", std::nullopt},
      {"bytes 0-0/", std::nullopt},
      {"bytes 0-0/18446744073709551615", 18446744073709551615ull},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes\t0-0/9", 9},
      {"bytes 0-0/9\x01", std::nullopt},
      {"bytes \xc3\xa9-0/9", std::nullopt},
      {"a/b/42", 42},
      {"bytes 0-0/++7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_content_range(c.value).total, c.total) << c.value;
}

TEST(HttpDownloadParts, ChunkSize) {
  struct Case {
    uint64_t total, parts, chunk;
  };
  const Case cases[] = {
      {100 * kMiB, 16, 1 * kMiB},  {4096 * kMiB, 16, 8 * kMiB}, {0, 16, 1 * kMiB},
      {2048 * kMiB, 16, 8 * kMiB}, {2048 * kMiB, 4, 8 * kMiB},  {400 * kMiB, 16, 3276800},
      {400 * kMiB, 4, 8 * kMiB},   {400 * kMiB, 0, 8 * kMiB},   {10 * kMiB, 1, 1310720},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_size(c.total, c.parts), c.chunk) << c.total << " " << c.parts;
  }
}

TEST(HttpDownloadParts, PartBar) {
  // 4 chunks of 4 bytes, 14 bytes in all: each chunk fills four cells.
  std::vector<uint64_t> received = {4, 2, 0, 1};
  auto cells = part_bar(received, 4, 14);
  for (int c = 0; c < 16; ++c) {
    const float want = c < 4 ? 1.0f : c < 8 ? 0.5f : c < 12 ? 0.0f : 0.5f;
    EXPECT_FLOAT_EQ(cells[c], want) << c;
  }
  // No chunks: a full bar.
  EXPECT_EQ(part_bar({}, 1, 0), std::vector<float>(16, 1.0f));
  // 32 chunks: two per cell.
  std::vector<uint64_t> many(32, 0);
  many[0] = 10;
  many[31] = 5;
  cells = part_bar(many, 10, 320);
  EXPECT_FLOAT_EQ(cells[0], 0.5f);
  EXPECT_FLOAT_EQ(cells[1], 0.0f);
  EXPECT_FLOAT_EQ(cells[15], 0.25f);
}

// Scripted reports of a ranged download: the ticks' times and totals, and the speed each shows.
TEST(HttpDownloadParts, SpeedMeterFollowsTheBytesOfWholeSeconds) {
  struct Tick {
    std::chrono::milliseconds at;
    uint64_t done;
    double speed;
  };
  struct Case {
    const char* name;
    uint64_t at_start;
    std::vector<Tick> ticks;
  };
  const Case cases[] = {
      // A server that sends each second's 1 MB at once, just after the second begins: the plain
      // rate since the start during the first second, then exactly the rate.
      {"a second's worth at once",
       0,
       {{250ms, 1'000'000, 4'000'000.0},
        {500ms, 1'000'000, 2'000'000.0},
        {750ms, 1'000'000, 1'333'333.333333},
        {1000ms, 1'000'000, 1'000'000.0},
        {1250ms, 2'000'000, 1'000'000.0},
        {1500ms, 2'000'000, 1'000'000.0},
        {1750ms, 2'000'000, 1'000'000.0},
        {2000ms, 2'000'000, 1'000'000.0},
        {2250ms, 3'000'000, 1'000'000.0},
        {3000ms, 3'000'000, 1'000'000.0}}},
      // A second of 1 MB, then one of 3 MB: the new second's rate smoothed in.
      {"a faster second",
       0,
       {{500ms, 500'000, 1'000'000.0},
        {1000ms, 1'000'000, 1'000'000.0},
        {1500ms, 2'500'000, 1'000'000.0},
        {2000ms, 4'000'000, 1'600'000.0},
        // No time passed: the speed stays.
        {2000ms, 4'200'000, 1'600'000.0}}},
      // A late tick: the sample is the bytes over the time they really took (1.5 s).
      {"a late tick", 0, {{1000ms, 1'000'000, 1'000'000.0}, {2500ms, 4'000'000, 1'300'000.0}}},
      // A resumed download whose record held 5 MB: those bytes came in no time of this run.
      {"a resumed download",
       5'000'000,
       {{250ms, 5'250'000, 1'000'000.0},
        {1000ms, 6'000'000, 1'000'000.0},
        {2000ms, 7'000'000, 1'000'000.0}}},
      // A chunk fetched again drops 0.4 MB: only bytes beyond the 1 MB held before count.
      {"a chunk fetched again",
       0,
       {{1000ms, 1'000'000, 1'000'000.0},
        {1500ms, 600'000, 1'000'000.0},
        {2000ms, 1'400'000, 820'000.0},
        {3000ms, 2'400'000, 874'000.0}}},
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  for (const Case& c : cases) {
    SpeedMeter m(t0, c.at_start);
    for (const Tick& t : c.ticks) {
      EXPECT_NEAR(m.tick(t.done, t0 + t.at), t.speed, 0.01) << c.name << " at " << t.at.count();
    }
  }
}

TEST(HttpDownloadParts, FreeFileName) {
  TempDir dir;
  write_text(dir / "report.pdf", "x");
  EXPECT_EQ(free_file_name(dir / "report.pdf"), dir / "report (2).pdf");
  write_text(dir / "report (2).pdf", "x");
  EXPECT_EQ(free_file_name(dir / "report.pdf"), dir / "report (3).pdf");
  write_text(dir / "notes", "x");
  EXPECT_EQ(free_file_name(dir / "notes"), dir / "notes (2)");
  write_text(dir / "a.tar.gz", "x");
  EXPECT_EQ(free_file_name(dir / "a.tar.gz"), dir / "a.tar (2).gz");
  EXPECT_EQ(free_file_name(dir / "free.txt"), dir / "free.txt");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(free_file_name(dir / "dangling"), dir / "dangling (2)");
  EXPECT_EQ(part_path(dir / "v.mp4"), fs::path(dir.path().string() + "/v.mp4.zuvant-part"));
}

// ---- Downloads from a loopback server ----

class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_->jobs.lock()->push_back(test::make_job(1, JobState::Downloading));
    target_ = dir_ / "out" / "file.bin";
  }
  void TearDown() override {
    if (canceller_.joinable()) canceller_.join();
  }

  static HttpTimings fast() {
    HttpTimings t;
    t.tick = 10ms;
    t.save_every = 2s;  // tests that look at the record on the way shorten it
    t.retry_step = 1ms;
    t.stall = 5s;  // tests of stalls shorten it
    return t;
  }

  // Progress goes into job 1 of the engine.
  DownloadResult run(const std::string& url, uint64_t parts, HttpTimings timings = fast(),
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRun r{url, target_, std::move(headers), parts};
    return download_http(
        r, *client_, cancel_,
        [this](HttpProgress p) { update_progress(*engine_, 1, std::move(p)); }, timings);
  }

  // Sets the cancel flag once `ready` holds (checked every few milliseconds, for at most 10 s),
  // and notes when.
  void cancel_when(std::function<bool()> ready) {
    canceller_ = std::thread([this, ready = std::move(ready)] {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      cancelled_at_ = std::chrono::steady_clock::now();
      cancel_->store(true);
    });
  }
  // How long the download went on after the flag was set.
  std::chrono::steady_clock::duration stop_delay() {
    canceller_.join();
    return std::chrono::steady_clock::now() - cancelled_at_;
  }

  struct FaultCase {
    std::string name;
    FileBehaviour b;
    std::optional<HttpError> error;  // none: success
    std::chrono::milliseconds stall = 5s;
  };
  void expect_faults(const std::vector<FaultCase>& cases);

  Job job() { return *test::job_by_id(*engine_, 1); }
  fs::path part() const { return part_path(target_); }
  fs::path record() const { return state_path(target_); }

  TempDir dir_;
  std::shared_ptr<Engine> engine_ = test::make_engine(dir_.path());
  std::shared_ptr<HttpClient> client_ = *HttpClient::create({"zuvant-test", 2s, 32});
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  TestServer server_;
  fs::path target_;
  std::thread canceller_;
  std::chrono::steady_clock::time_point cancelled_at_;
  int routes_ = 0;
};

TEST_F(HttpDownload, ResultMatchesForEverySizeAndPartCount) {
  const uint64_t sizes[] = {0, 1, kMiB - 1, kMiB, 3 * kMiB + 17};
  const uint64_t parts[] = {1, 3, 32};
  int n = 0;
  for (const uint64_t size : sizes) {
    for (const uint64_t p : parts) {
      SCOPED_TRACE("size " + std::to_string(size) + ", parts " + std::to_string(p));
      const std::string content = pattern_bytes(size, static_cast<uint32_t>(size));
      TestServer server;
      ServedFile file(content);
      server.route("/f", file.handler());
      target_ = dir_ / ("run" + std::to_string(++n)) / "file.bin";
      auto result = run(server.url("/f"), p);
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(*result, target_);
      EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content));
      EXPECT_FALSE(fs::exists(part()));
      EXPECT_FALSE(fs::exists(record()));
      // Each chunk asked for once, each worker on one connection (plus the probe's).
      const uint64_t chunks = (size + kMiB - 1) / kMiB;
      if (size > 1) {
        EXPECT_EQ(file.ranges_asked().size(), chunks);
        EXPECT_LE(static_cast<uint64_t>(server.connections()), std::min(p, chunks) + 1);
      }
      const Job j = job();
      EXPECT_EQ(j.done, size);
      EXPECT_EQ(j.total, size);
      EXPECT_EQ(j.parts, std::vector<float>(16, 1.0f));
      EXPECT_EQ(j.connections, 0u);
    }
  }
}

TEST_F(HttpDownload, HeadersAreValidatedAndSentWithEveryRequest) {
  ServedFile file(pattern_bytes(2 * kMiB + 5));
  server_.route("/f", file.handler());
  auto result = run(server_.url("/f"), 2, fast(),
                    {{"X-Job", "1"}, {"X-Bad", "a\nb"}, {"bad name", "x"}, {"x-job", "2"}});
  ASSERT_TRUE(result) << result.error().text;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);  // the probe and three chunks
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-job"), "2");
    EXPECT_EQ(r.header("x-bad"), std::nullopt);
    EXPECT_EQ(r.header("accept-encoding"), "identity");
  }
}

TEST_F(HttpDownload, ProbeAnswersDecideTheWay) {
  const std::string content = pattern_bytes(1500);
  struct Case {
    std::optional<std::string> probe_range;
    bool ranged;
  };
  const Case cases[] = {
      {"bytes 0-0/1500", true},
      {"1500", true},
      {"bytes 0-0/+1500", true},
      {"bytes 0-0/*", false},
      {"bytes 0-0/abc", false},
      {"bytes 0-0/ 1500", false},
      {"bytes 0-0/99999999999999999999", false},
      {"bytes 0-0/15\xc3\xa9", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.probe_range);
    FileBehaviour b;
    b.probe_range = c.probe_range;
    ServedFile file(content, b);
    const std::string path = "/p" + std::to_string(++n);
    server_.route(path, file.handler());
    target_ = dir_ / path.substr(1) / "f.bin";
    auto result = run(server_.url(path), 4);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_text(target_), content);
    EXPECT_EQ(file.ranges_asked().empty(), !c.ranged);
  }
}

TEST_F(HttpDownload, SingleStreamWhenTheSiteIgnoresRanges) {
  const std::string content = pattern_bytes(300000);
  FileBehaviour b;
  b.ranges = false;
  b.rate = 1000000;  // a third of a second, so that progress is reported on the way
  ServedFile file(content, b);
  server_.route("/f", file.handler());
  fs::create_directories(target_.parent_path());
  write_text(record(), R"({"url":"u","total":300000,"chunk":1048576,"done":[true]})");
  auto result = run(server_.url("/f"), 8);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(read_text(target_), content);
  // A second plain request; the stale record of an earlier ranged run is gone.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].header("range"), std::nullopt);
  EXPECT_FALSE(fs::exists(record()));
  const Job j = job();
  EXPECT_EQ(j.connections, 1u);
  EXPECT_EQ(j.total, 300000u);
  EXPECT_GT(j.done, 0u);
  EXPECT_EQ(j.parts.size(), 16u);
}

// The file's bytes as the site stores them: the single stream asks for no compression, so a body
// cut short shows against its length.
TEST_F(HttpDownload, SingleStreamAsksForTheStoredBytes) {
  const std::string content(200000, 'g');
  FileBehaviour b;
  b.ranges = false;
  b.gzip = true;     // sends gzip to whoever accepts it
  b.rate = 1000000;  // a fifth of a second, so that progress is reported on the way
  ServedFile file(content, b);
  server_.route("/f", file.handler());
  auto result = run(server_.url("/f"), 4);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(read_text(target_), content);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("accept-encoding"), "identity");
  EXPECT_EQ(job().total, content.size());
}

TEST_F(HttpDownload, SingleStreamErrorsKeepWhatArrived) {
  server_.route("/drop", [](const Request& req, Reply& r) {
    if (req.range()) {
      r.answer(200, "no ranges here");  // no Content-Range: no total, not ranged
      return;
    }
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'd'));
    r.close();
  });
  auto result = run(server_.url("/drop"), 4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Network);
  EXPECT_NE(result.error().text.find("transfer closed"), std::string::npos) << result.error().text;
  EXPECT_EQ(read_text(part()), std::string(3000, 'd'));
}

// One worker fetches a file of two chunks from a server that misbehaves as `b` says; checks the
// result, or the error and what stays on disk. Each failing case fails chunk 0 six times, so that
// no chunk is finished.
void HttpDownload::expect_faults(const std::vector<FaultCase>& cases) {
  const std::string content = pattern_bytes(kMiB + kMiB / 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedFile file(content, c.b);
    const std::string path = "/c" + std::to_string(++routes_);
    server_.route(path, file.handler());
    target_ = dir_ / path.substr(1) / "f.bin";
    HttpTimings t = fast();
    t.stall = c.stall;
    auto result = run(server_.url(path), 1, t);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.error);
    // Chunk 1 was never asked for.
    const auto asked = file.ranges_asked();
    EXPECT_EQ(asked.size(), 6u);
    for (const auto& r : asked) EXPECT_EQ(r, (std::pair<uint64_t, uint64_t>{0, kMiB - 1}));
    // The record stays. The partial file, holding no finished chunk, stays empty: it gives back
    // the disk it reserved.
    EXPECT_EQ(zuvant::file_size(part()), 0u);
    EXPECT_EQ(allocated_size(part()), 0u);
    auto saved = parse_record(read_text(record()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->done, (std::vector<bool>{false, false}));
  }
}

FileBehaviour with(const std::function<void(FileBehaviour&)>& set) {
  FileBehaviour b;
  set(b);
  return b;
}

TEST_F(HttpDownload, RangeFaults) {
  expect_faults({
      {"503 twice", with([](auto& b) { b.fail_first = 2; }), std::nullopt},
      {"503 five times", with([](auto& b) { b.fail_first = 5; }), std::nullopt},
      {"503 six times", with([](auto& b) { b.fail_first = 6; }),
       HttpError{HttpErrorKind::Status, "The site answered 503 Service Unavailable"}},
      // The site stopped honouring ranges: one plain request fetches the file whole.
      {"200 to a range", with([](auto& b) { b.whole_for_ranges = true; }), std::nullopt},
      {"body one byte short", with([](auto& b) { b.body_delta = -1; }),
       HttpError{HttpErrorKind::Mismatch, "The connection closed early"}},
      {"body one byte long", with([](auto& b) { b.body_delta = 1; }),
       HttpError{HttpErrorKind::Mismatch, "The connection closed early"}},
      {"wrong Content-Range", with([](auto& b) { b.wrong_range = true; }),
       HttpError{HttpErrorKind::Mismatch, "The site sent another part of the file than asked for"}},
      // The body's length decides when the answer names no range.
      {"no Content-Range", with([](auto& b) { b.no_content_range = true; }), std::nullopt},
      {"no Content-Range, body one byte short",
       with([](auto& b) { b.no_content_range = true, b.body_delta = -1; }),
       HttpError{HttpErrorKind::Mismatch, "The connection closed early"}},
      {"dropped once", with([](auto& b) { b.drop_first = 1, b.drop_after = 1000; }), std::nullopt},
  });
}

TEST_F(HttpDownload, RangeStalls) {
  expect_faults({
      {"stalled once", with([](auto& b) { b.stall_first = 1, b.stall_after = 1000; }), std::nullopt,
       300ms},
      {"stalled always", with([](auto& b) { b.stall_first = 6, b.stall_after = 1000; }),
       HttpError{HttpErrorKind::Stalled, "The site sent nothing for 0.15 seconds"}, 150ms},
      // A chunk takes longer than the limit, but the site is never silent for that long.
      {"slow but steady", with([](auto& b) { b.rate = 2 * kMiB; }), std::nullopt, 300ms},
      // A byte every 20 ms (for 3 s, then the connection closes) is far below the floor.
      {"drip-fed", with([](auto& b) { b.drop_first = 6, b.drop_after = 150, b.rate = 1; }),
       HttpError{HttpErrorKind::Stalled, "The site sent nothing for 0.15 seconds"}, 150ms},
  });
}

// The probe and a single stream give up on a silent or drip-feeding site as the range workers do.
TEST_F(HttpDownload, ProbeAndSingleStreamStalls) {
  // No Content-Range: the probe's answer leads to a single stream.
  const auto not_ranged = [](Reply& r) { r.answer(200, "x"); };
  server_.route("/probe-drip", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 206 Partial Content\r\n");
    r.drip("X-Line: more\r\n");
  });
  server_.route("/body-drip", [&](const Request& req, Reply& r) {
    if (req.range()) return not_ranged(r);
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    r.drip("d");
  });
  server_.route("/probe", [](const Request&, Reply& r) {
    r.hang(10s);
    r.close();
  });
  server_.route("/head", [&](const Request& req, Reply& r) {
    if (req.range()) return not_ranged(r);
    r.hang(10s);
    r.close();
  });
  server_.route("/body", [&](const Request& req, Reply& r) {
    if (req.range()) return not_ranged(r);
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'b'));
    r.hang(10s);
    r.close();
  });
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/probe", "Could not reach the site: The site sent nothing for 0.2 seconds"},
      {"/probe-drip", "Could not reach the site: The site sent nothing for 0.2 seconds"},
      {"/head", "Could not reach the site: The site sent nothing for 0.2 seconds"},
      {"/body-drip", "The site sent nothing for 0.2 seconds"},
      {"/body", "The site sent nothing for 0.2 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    target_ = dir_ / c.path.substr(1) / "f.bin";
    HttpTimings t = fast();
    t.stall = 200ms;
    auto result = run(server_.url(c.path), 4, t);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (HttpError{HttpErrorKind::Stalled, c.error}));
  }
  EXPECT_EQ(read_text(part()), std::string(5000, 'b'));
}

// A size that the disk cannot hold is refused before anything is made for it: no chunk list, no
// partial file, no range request.
TEST_F(HttpDownload, TotalsTheDiskCannotHoldAreRefusedFirst) {
  const std::string totals[] = {"72057594037927936", "1152921504606846976", "18446744073709551615"};
  int n = 0;
  for (const auto& total : totals) {
    SCOPED_TRACE(total);
    FileBehaviour b;
    b.probe_range = "bytes 0-0/" + total;
    ServedFile file("x", b);
    const std::string path = "/t" + std::to_string(++n);
    server_.route(path, file.handler());
    target_ = dir_ / path.substr(1) / "f.bin";
    auto result = run(server_.url(path), 16);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (HttpError{HttpErrorKind::Disk,
                                         "Not enough room on the disk: No space left on device"}));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(file.ranges_asked().empty());
  }
}

TEST_F(HttpDownload, FailedProbes) {
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {
      {416, "The site answered 416 Range Not Satisfiable"},
      {404, "The site answered 404 Not Found"},
      {599, "The site answered 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    FileBehaviour b;
    b.probe_status = c.status;
    ServedFile file("content", b);
    server_.route("/f", file.handler());
    auto result = run(server_.url("/f"), 4);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (HttpError{HttpErrorKind::Status, c.error}));
    EXPECT_FALSE(fs::exists(target_.parent_path()));
  }
  TestServer closed;
  const std::string url = closed.url("/f");
  closed.stop();
  auto result = run(url, 4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Network);
  EXPECT_TRUE(result.error().text.starts_with("Could not reach the site: ")) << result.error().text;
}

TEST_F(HttpDownload, FileSystemFailures) {
  ServedFile file(pattern_bytes(2 * kMiB));
  server_.route("/f", file.handler());
  FileBehaviour plain;
  plain.ranges = false;
  ServedFile stream(pattern_bytes(1000), plain);
  server_.route("/s", stream.handler());

  write_text(dir_ / "plain", "x");
  target_ = dir_ / "plain" / "f.bin";
  EXPECT_EQ(run(server_.url("/f"), 2).error(),
            (HttpError{HttpErrorKind::Disk, "Could not make the folder: Not a directory"}));

  for (const std::string path : {"/f", "/s"}) {
    target_ = dir_ / ("dir" + path) / "f.bin";
    fs::create_directories(part());
    EXPECT_EQ(run(server_.url(path), 2).error(),
              (HttpError{HttpErrorKind::Disk, "Could not create the file: Is a directory"}));
  }
}

// A full disk is reported before any chunk, and the partial file is left empty: a reservation
// that failed part-way keeps none of the disk.
TEST_F(HttpDownload, FullDiskIsReportedBeforeAnyChunk) {
  ServedFile file(pattern_bytes(3 * kMiB));
  server_.route("/f", file.handler());
  struct Case {
    std::string name;
    std::optional<std::string> leftover;  // a partial file of another run
  };
  const Case cases[] = {
      {"new partial file", std::nullopt},
      {"leftover of another size", pattern_bytes(kMiB / 2, 7)},
  };
  // A file-size limit stands in for a full disk: reserving the space fails the same way.
  ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target_ = dir_ / c.name / "f.bin";
    if (c.leftover) {
      fs::create_directories(target_.parent_path());
      write_text(part(), *c.leftover);
      ASSERT_GT(allocated_size(part()).value_or(0), 0u);
    }
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = kMiB;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = run(server_.url("/f"), 2);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (HttpError{HttpErrorKind::Disk, "Not enough room on the disk: File too large"}));
    EXPECT_TRUE(file.ranges_asked().empty());
    EXPECT_FALSE(fs::exists(record()));
    // The empty file stays, holding no blocks.
    EXPECT_EQ(zuvant::file_size(part()), 0u);
    EXPECT_EQ(allocated_size(part()), 0u);
  }
}

// Range workers whose threads cannot start end the download with a text, after the ones that
// did start have stopped; a later run fetches the file.
TEST_F(HttpDownload, WorkersThatCannotStartEndTheDownload) {
  const std::string content = pattern_bytes(3 * kMiB);
  ServedFile file(content);
  test::ThreadStartsFail no_threads;
  std::atomic<bool> first{true};
  // Threads stop starting once the probe has arrived, so that the test server still takes it.
  server_.route("/f", [&, served = file.handler()](const Request& req, Reply& r) {
    if (first.exchange(false)) no_threads.on();
    served(req, r);
  });
  auto result = run(server_.url("/f"), 4);
  no_threads.off();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (HttpError{HttpErrorKind::Internal,
                       "Could not start the download: Resource temporarily unavailable"}));
  EXPECT_TRUE(file.ranges_asked().empty());
  auto saved = parse_record(read_text(record()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->done, std::vector<bool>(3, false));

  auto again = run(server_.url("/f"), 4);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content));
}

TEST_F(HttpDownload, FinishedFileNeverReplacesAnExistingOne) {
  const std::string content = pattern_bytes(kMiB + 3);
  ServedFile file(content);
  server_.route("/f", file.handler());
  fs::create_directories(target_.parent_path());
  write_text(target_, "mine");
  auto result = run(server_.url("/f"), 2);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, target_.parent_path() / "file (2).bin");
  EXPECT_EQ(read_text(target_), "mine");
  EXPECT_EQ(read_text(*result), content);
}

// A second run on a file that a run is writing (another job come to the same name, another
// program) is refused before it touches anything: the first run's bytes stay its own, and the
// file is free again once that run has ended.
TEST_F(HttpDownload, ASecondRunOnTheSameFileIsRefused) {
  const std::string content = pattern_bytes(2 * kMiB + 7);
  ServedFile ranged_file(content);
  // What the second run asks for: another file, fetched the same way as the first.
  ServedFile other(std::string(kMiB, 'o'));
  server_.route("/other1", other.handler());
  FileBehaviour plain;
  plain.ranges = false;
  ServedFile other_plain(std::string(kMiB, 'o'), plain);
  server_.route("/other2", other_plain.handler());
  int n = 0;
  for (const bool ranged : {true, false}) {
    SCOPED_TRACE(ranged ? "ranged" : "single stream");
    // The first run's body waits at a gate, after its first bytes (single stream) or before its
    // chunks (ranged), until the second run has been tried.
    std::atomic<bool> gate{false};
    const auto wait_gate = [&] {
      for (int i = 0; i < 2000 && !gate.load(); ++i) std::this_thread::sleep_for(5ms);
    };
    const std::string path = "/f" + std::to_string(++n);
    server_.route(path, [&, ranged, served = ranged_file.handler()](const Request& req, Reply& r) {
      if (ranged) {
        if (req.range() != std::pair<uint64_t, uint64_t>{0, 0}) wait_gate();
        served(req, r);
      } else if (req.range()) {
        r.answer(200, content);  // no ranges here
      } else {
        r.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
               content.substr(0, 1000));
        wait_gate();
        r.send(content.substr(1000));
      }
    });
    target_ = dir_ / path.substr(1) / "f.bin";
    DownloadResult first = std::unexpected(HttpError{});
    std::thread runner([&] { first = run(server_.url(path), 2); });
    // The partial file holds bytes, or its size, only once its run holds it.
    for (int i = 0; i < 2000 && zuvant::file_size(part()).value_or(0) == 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    const std::string second_url = server_.url("/other" + std::to_string(n));
    const size_t other_asked = other.ranges_asked().size();
    auto second = download_http(
        HttpRun{second_url, target_, {}, 2}, *client_, std::make_shared<std::atomic<bool>>(false),
        [](HttpProgress) {}, fast());
    gate = true;
    runner.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              (HttpError{HttpErrorKind::Disk, "Another download is already writing this file"}));
    EXPECT_EQ(other.ranges_asked().size(), other_asked);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, target_);
    EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content));
    EXPECT_FALSE(fs::exists(part()));

    auto after = download_http(
        HttpRun{second_url, target_, {}, 2}, *client_, std::make_shared<std::atomic<bool>>(false),
        [](HttpProgress) {}, fast());
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(read_text(*after), std::string(kMiB, 'o'));
  }
}

// ---- Pauses ----

// The chunks (of 1 MiB) asked for after the first `since` range requests. A request that an
// ended run had sent may reach the server only then; it is for an unfinished chunk as well.
std::set<uint64_t> chunks_asked_since(const ServedFile& file, size_t since) {
  const auto asked = file.ranges_asked();
  std::set<uint64_t> out;
  for (size_t k = since; k < asked.size(); ++k) out.insert(asked[k].first / kMiB);
  return out;
}

std::set<uint64_t> unfinished(const ResumeRecord& s) {
  std::set<uint64_t> out;
  for (uint64_t i = 0; i < s.done.size(); ++i) {
    if (!s.done[i]) out.insert(i);
  }
  return out;
}

// Whether the file system under `dir` reserves the blocks of a file's length (some only set it).
bool reserves_blocks(const fs::path& dir) {
  const auto probe = dir / "reserve-probe";
  auto file = File::create(probe, true);
  const bool reserved = file && file->reserve(kMiB) && allocated_size(probe).value_or(0) >= kMiB;
  fs::remove(probe);
  return reserved;
}

TEST_F(HttpDownload, PauseIsHonouredInEveryPhase) {
  const std::string content = pattern_bytes(3 * kMiB);
  const bool reserves = reserves_blocks(dir_.path());
  auto with = [](auto set) {
    FileBehaviour b;
    set(b);
    return b;
  };
  struct Case {
    std::string name;
    FileBehaviour b;
    bool ranged;
    size_t requests;  // the pause comes once this many requests have arrived
    std::chrono::milliseconds retry_step = 1ms;
  };
  const Case cases[] = {
      {"probe hangs", with([](auto& b) { b.hang_probe = true; }), false, 1},
      {"range request hangs", with([](auto& b) { b.hang_ranges = true; }), true, 2},
      {"range body streams", with([](auto& b) { b.rate = 256 * 1024; }), true, 2},
      {"range body stalls", with([](auto& b) { b.stall_first = 99, b.stall_after = 1000; }), true,
       2},
      {"waiting to retry", with([](auto& b) { b.fail_first = 99; }), true, 2, 5000ms},
      {"single stream", with([](auto& b) { b.ranges = false, b.rate = 256 * 1024; }), false, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_->store(false);
    ServedFile file(content, c.b);
    const std::string path = "/c" + std::to_string(++n);
    server_.route(path, file.handler());
    target_ = dir_ / path.substr(1) / "f.bin";
    HttpTimings t = fast();
    t.retry_step = c.retry_step;
    const size_t before = server_.requests().size();
    cancel_when([&] { return server_.requests().size() >= before + c.requests; });
    auto result = run(server_.url(path), 2, t);
    EXPECT_LT(stop_delay(), 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(target_));
    if (c.ranged) {
      // The partial file, with the disk it reserved, and the record stay for the next run; no
      // chunk was finished.
      EXPECT_EQ(fs::file_size(part()), content.size());
      if (reserves) {
        EXPECT_GE(allocated_size(part()).value_or(0), content.size());
      }
      auto saved = parse_record(read_text(record()));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->done, std::vector<bool>(3, false));
    } else {
      EXPECT_FALSE(fs::exists(part()));
    }
  }
}

TEST_F(HttpDownload, PauseBeforeTheStartSendsNothing) {
  ServedFile file("abc");
  server_.route("/f", file.handler());
  cancel_->store(true);
  EXPECT_EQ(run(server_.url("/f"), 2).error().kind, HttpErrorKind::Cancelled);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpDownload, PauseSingleStreamThatStalls) {
  server_.route("/s", [](const Request& req, Reply& r) {
    if (req.range()) {
      r.answer(200, "", {{"Content-Length", "0"}});
      return;
    }
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 's'));
    r.hang(10s);
    r.close();
  });
  cancel_when([&] { return server_.requests().size() >= 2; });
  auto result = run(server_.url("/s"), 2);
  EXPECT_LT(stop_delay(), 1s);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(HttpDownload, PausedRangedDownloadResumesWithoutFetchingFinishedChunks) {
  const std::string content = pattern_bytes(6 * kMiB + 100);
  FileBehaviour slow;
  slow.rate = 8 * kMiB;  // an eighth of a second per chunk
  slow.etag = "\"v1\"";
  ServedFile file(content, slow);
  server_.route("/f", file.handler());
  // Pause once the record shows two finished chunks.
  cancel_when([&] {
    auto text = read_file(record());
    auto saved = text ? parse_record(*text) : std::nullopt;
    return saved && std::count(saved->done.begin(), saved->done.end(), true) >= 2;
  });
  HttpTimings t = fast();
  t.save_every = 30ms;
  auto first = run(server_.url("/f"), 1, t);
  stop_delay();
  ASSERT_EQ(first.error().kind, HttpErrorKind::Cancelled);
  const auto saved = parse_record(read_text(record()));
  ASSERT_TRUE(saved);
  const auto finished = std::count(saved->done.begin(), saved->done.end(), true);
  EXPECT_GE(finished, 2);
  EXPECT_LT(finished, 7);
  EXPECT_EQ(saved->etag, "\"v1\"");

  const size_t asked_before = file.ranges_asked().size();
  cancel_->store(false);
  FileBehaviour fast_file;
  fast_file.etag = "\"v1\"";
  file.set_behaviour(fast_file);
  auto second = run(server_.url("/f"), 3);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content));
  EXPECT_EQ(chunks_asked_since(file, asked_before), unfinished(*saved));
}

// ---- Resume records ----

class HttpResume : public HttpDownload {
 protected:
  // A 4-chunk file whose partial copy holds chunks 1 and 2 correct and the rest zero, with a
  // record that says so.
  void SetUp() override {
    HttpDownload::SetUp();
    content_ = pattern_bytes(4 * kMiB - 10);
    FileBehaviour b;
    b.etag = "\"v1\"";
    file_ = std::make_unique<ServedFile>(content_, b);
    server_.route("/f", file_->handler());
    fs::create_directories(target_.parent_path());
    partial_ = std::string(content_.size(), '\0');
    partial_.replace(kMiB, 2 * kMiB, content_.substr(kMiB, 2 * kMiB));
    state_.url = server_.url("/f");
    state_.total = content_.size();
    state_.chunk = kMiB;
    state_.done = {false, true, true, false};
    state_.etag = "\"v1\"";
  }
  void lay(const std::string& partial, const std::string& record_text) {
    write_text(part(), partial);
    write_text(record(), record_text);
  }
  std::set<uint64_t> chunks_asked() const {
    std::set<uint64_t> out;
    for (const auto& r : file_->ranges_asked()) out.insert(r.first / kMiB);
    return out;
  }

  std::string content_;
  std::string partial_;
  ResumeRecord state_;
  std::unique_ptr<ServedFile> file_;
};

TEST_F(HttpResume, MatchingRecordSkipsFinishedChunks) {
  // Also when the record was made for another address of the same file.
  for (const std::string& url : {server_.url("/f"), std::string("http://elsewhere/f")}) {
    SCOPED_TRACE(url);
    ResumeRecord s = state_;
    s.url = url;
    lay(partial_, record_text(s));
    const size_t before = file_->ranges_asked().size();
    auto result = run(server_.url("/f"), 1);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content_));
    const auto asked = file_->ranges_asked();
    ASSERT_EQ(asked.size() - before, 2u);
    EXPECT_EQ(asked[before].first, 0u);
    EXPECT_EQ(asked[before + 1].first, 3 * kMiB);
    fs::remove(target_);
  }
}

TEST_F(HttpResume, RecordsThatDoNotFitAreNotReused) {
  // In every case the chunks that the record calls done hold garbage: reusing the record would
  // give a wrong file.
  std::string garbage = partial_;
  garbage.replace(kMiB, 2 * kMiB, std::string(2 * kMiB, 'G'));
  struct Case {
    std::string name;
    std::string partial;
    std::string record;
    bool etag = true;  // the site names the file's version
  };
  auto record_with = [&](auto change) {
    ResumeRecord s = state_;
    change(s);
    return record_text(s);
  };
  auto unversioned_elsewhere = [](ResumeRecord& s) {
    s.url = "http://elsewhere/f";
    s.etag.reset();
  };
  const Case cases[] = {
      {"changed total", garbage, record_with([](ResumeRecord& s) { s.total += 1; })},
      {"changed etag", garbage, record_with([](ResumeRecord& s) { s.etag = "\"v0\""; })},
      {"record without etag", garbage, record_with([](ResumeRecord& s) { s.etag.reset(); })},
      {"changed last modified", garbage,
       record_with([](ResumeRecord& s) { s.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT"; })},
      {"done list one short", garbage, record_with([](ResumeRecord& s) { s.done.pop_back(); })},
      {"other chunk size", garbage, record_with([](ResumeRecord& s) { s.chunk = 2 * kMiB; })},
      {"trailing text", garbage, record_text(state_) + "x"},
      {"truncated partial file", garbage.substr(0, garbage.size() - 1), record_text(state_)},
      {"longer partial file", garbage + std::string(100, 'L'), record_text(state_)},
      // Without the site's word on the version, a record of another address may describe
      // another file of the same size.
      {"other address, no validators", garbage, record_with(unversioned_elsewhere), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileBehaviour b;
    if (c.etag) b.etag = "\"v1\"";
    file_->set_behaviour(b);
    lay(c.partial, c.record);
    const size_t before = file_->ranges_asked().size();
    auto result = run(server_.url("/f"), 2);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content_));
    EXPECT_EQ(file_->ranges_asked().size() - before, 4u);
    fs::remove(target_);
  }
}

TEST_F(HttpResume, ChangedFileBetweenRunsIsFetchedAgain) {
  lay(partial_, record_text(state_));
  const std::string changed = pattern_bytes(content_.size(), 99);
  FileBehaviour b;
  b.etag = "\"v2\"";
  file_->set(changed, b);
  auto result = run(server_.url("/f"), 4);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(changed));
  EXPECT_EQ(chunks_asked(), (std::set<uint64_t>{0, 1, 2, 3}));
}

// The site replaces the file with another of the same size while it is fetched. Every range asks
// for the version that the probe saw and no byte of the new one is mixed with the old: the run
// starts again from the start, once, and ends with exactly the new version.
TEST_F(HttpDownload, FileChangedOnTheSiteWhileItDownloads) {
  const std::string before = pattern_bytes(4 * kMiB - 10, 1);
  const std::string after = pattern_bytes(before.size(), 2);
  const std::string old_date = "Mon, 01 Jan 2024 00:00:00 GMT";
  const std::string new_date = "Tue, 02 Jan 2024 00:00:00 GMT";
  auto version = [](std::optional<std::string> etag, std::optional<std::string> date,
                    bool if_range) {
    FileBehaviour b;
    b.etag = std::move(etag);
    b.last_modified = std::move(date);
    b.if_range = if_range;
    return b;
  };
  struct Case {
    std::string name;
    FileBehaviour old_version, new_version;
    std::string old_if_range, new_if_range;  // what the range requests of each version carry
  };
  const Case cases[] = {
      {"strong ETag, If-Range honoured", version("\"v1\"", old_date, true),
       version("\"v2\"", new_date, true), "\"v1\"", "\"v2\""},
      {"strong ETag, If-Range ignored", version("\"v1\"", std::nullopt, false),
       version("\"v2\"", std::nullopt, false), "\"v1\"", "\"v2\""},
      {"date only, If-Range honoured", version(std::nullopt, old_date, true),
       version(std::nullopt, new_date, true), old_date, new_date},
      {"weak ETag and date, If-Range ignored", version("W/\"v1\"", old_date, false),
       version("W/\"v2\"", new_date, false), old_date, new_date},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedFile file(before, c.old_version);
    std::atomic<int> ranges{0};
    TestServer server;
    // The new version is in place from the second range request on.
    server.route("/f", [&, served = file.handler()](const Request& req, Reply& r) {
      const auto range = req.range();
      if (range && range->second != 0 && ++ranges == 2) file.set(after, c.new_version);
      served(req, r);
    });
    target_ = dir_ / ("v" + std::to_string(++n)) / "f.bin";
    auto result = run(server.url("/f"), 1);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(sha256_hex(read_text(*result)), sha256_hex(after));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(record()));
    // One worker: chunk 0 of the old version, chunk 1 refused; then a new probe and every chunk
    // of the new version, each asked for the version that its probe saw.
    const std::vector<std::pair<uint64_t, uint64_t>> chunks = {
        {0, kMiB - 1},        {kMiB, 2 * kMiB - 1},     {0, kMiB - 1},
        {kMiB, 2 * kMiB - 1}, {2 * kMiB, 3 * kMiB - 1}, {3 * kMiB, before.size() - 1}};
    EXPECT_EQ(file.ranges_asked(), chunks);
    int probes = 0;
    for (const auto& req : server.requests()) {
      ASSERT_TRUE(req.range());
      if (req.range() == std::pair<uint64_t, uint64_t>{0, 0}) {
        ++probes;
        continue;
      }
      EXPECT_EQ(req.header("if-range"), probes == 1 ? c.old_if_range : c.new_if_range);
    }
    EXPECT_EQ(probes, 2);
  }
}

// Replicas behind one address serve the same bytes under validators that disagree from request
// to request, and some sites answer the probe's range but no other: each download ends with the
// whole file, fetched in the end by one plain request, also when a record of an earlier run lies
// beside it.
TEST_F(HttpResume, ReplicasAndSitesThatStopHonouringRanges) {
  const auto replicas = [](const std::function<void(FileBehaviour&)>& set) {
    FileBehaviour b;
    set(b);
    return b;
  };
  const std::string dates[] = {"Mon, 01 Jan 2024 00:00:00 GMT", "Tue, 02 Jan 2024 00:00:00 GMT"};
  struct Case {
    std::string name;
    FileBehaviour b;
    uint64_t parts;
    int probes;           // ranged rounds before the plain request
    bool resume = false;  // a partial file and its record from an earlier run lie beside it
  };
  const Case cases[] = {
      {"alternating ETag", replicas([](auto& b) {
         b.etag_turns = {"\"a\"", "\"b\""};
       }),
       4, 2},
      {"alternating ETag, If-Range ignored", replicas([](auto& b) {
         b.etag_turns = {"\"a\"", "\"b\""}, b.if_range = false;
       }),
       1, 2},
      {"alternating ETag, resumed", replicas([](auto& b) {
         b.etag_turns = {"\"v1\"", "\"b\""};
       }),
       2, 2, true},
      {"ETag per request", replicas([](auto& b) { b.new_etag_each_answer = true; }), 1, 2},
      {"ETag per request, resumed", replicas([](auto& b) { b.new_etag_each_answer = true; }), 4, 2,
       true},
      {"Last-Modified per request", replicas([](auto& b) { b.new_date_each_answer = true; }), 4, 2},
      {"alternating Last-Modified, If-Range ignored", replicas([&](auto& b) {
         b.date_turns = {dates[0], dates[1]}, b.if_range = false;
       }),
       2, 2},
      {"206 to the probe, 200 to ranges, with ETag",
       replicas([](auto& b) { b.whole_for_ranges = true, b.etag = "\"v1\""; }), 4, 1},
      {"206 to the probe, 200 to ranges, without validators",
       replicas([](auto& b) { b.whole_for_ranges = true; }), 4, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedFile file(content_, c.b);
    TestServer server;
    server.route("/f", file.handler());
    target_ = dir_ / ("r" + std::to_string(++n)) / "f.bin";
    if (c.resume) {
      fs::create_directories(target_.parent_path());
      lay(partial_, record_text(state_));
    }
    auto result = run(server.url("/f"), c.parts);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, target_);
    EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content_));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(record()));
    // The probes of the ranged rounds, then one plain request, the last one sent.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("range"), std::nullopt);
    int probes = 0, plain = 0;
    for (const auto& req : requests) {
      if (!req.range()) ++plain;
      if (req.range() == std::pair<uint64_t, uint64_t>{0, 0}) ++probes;
    }
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(probes, c.probes);
    // A site that answers a range with the whole file is asked once per worker, not again: a
    // retry could not help.
    if (c.probes == 1) {
      EXPECT_LE(file.ranges_asked().size(), c.parts);
    }
  }
}

// A run that drops its record, because the file it fetched was replaced, gives back the disk of
// its partial file: when the plain request that would fetch the file whole then fails, nothing of
// the chunks that arrived stays allocated.
TEST_F(HttpDownload, AFailureThatDropsTheRecordFreesThePartialFile) {
  const std::string content = pattern_bytes(4 * kMiB - 10, 3);
  FileBehaviour b;
  b.etag = "\"v0\"";
  ServedFile file(content, b);
  std::atomic<int> ranges{0};
  // Every second range request finds a new version; a plain request finds the site busy.
  server_.route("/f", [&, served = file.handler()](const Request& req, Reply& r) {
    const auto range = req.range();
    if (!range) {
      r.answer(503, "busy");
      return;
    }
    if (range->second != 0 && ++ranges % 2 == 0) {
      FileBehaviour next;
      next.etag = "\"v" + std::to_string(ranges.load()) + "\"";
      file.set_behaviour(next);
    }
    served(req, r);
  });
  auto result = run(server_.url("/f"), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (HttpError{HttpErrorKind::Status, "The site answered 503 Service Unavailable"}));
  // Each ranged round finished one chunk before the file changed under it.
  EXPECT_EQ(file.ranges_asked().size(), 4u);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(zuvant::file_size(part()), 0u);
  EXPECT_EQ(allocated_size(part()), 0u);
}

// Small file systems of a test's own: tmpfs in a mount namespace. The unshare options that give
// a child a mount namespace of its own in which it may mount a tmpfs on `probe_dir`, or nothing
// (with the reasons in `why`). An ordinary user gets one inside a user namespace of its own. The
// kernel refuses user namespaces to a process in a chroot, where root needs no user namespace, but
// the chroot's root is no mount point that unshare could make private: there the namespace keeps
// its propagation, and the test's script unmounts what it mounted.
std::optional<std::vector<std::string>> mount_namespace_options(const fs::path& probe_dir,
                                                                std::string& why) {
  fs::create_directories(probe_dir);
  const std::vector<std::vector<std::string>> candidates = {{"-rm"},
                                                            {"-m", "--propagation", "unchanged"}};
  for (const auto& options : candidates) {
    test::RunOptions probe;
    probe.args = {"unshare"};
    probe.args.insert(probe.args.end(), options.begin(), options.end());
    probe.args.insert(probe.args.end(),
                      {"sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$1\" && umount \"$1\"", "sh",
                       probe_dir.string()});
    const auto r = test::run_program("/usr/bin/unshare", probe);
    if (r.exit_code == 0) return options;
    why += "unshare " + options.front() + ": " + r.err;
  }
  return std::nullopt;
}

// Runs `script` with sh in a mount namespace of its own (made with `options`), with `args` as $1,
// $2 and on.
test::RunResult run_in_mount_namespace(const std::vector<std::string>& options,
                                       const std::string& script,
                                       const std::vector<std::string>& args) {
  test::RunOptions run;
  run.args = {"unshare"};
  run.args.insert(run.args.end(), options.begin(), options.end());
  run.args.insert(run.args.end(), {"sh", "-c", script, "sh"});
  run.args.insert(run.args.end(), args.begin(), args.end());
  return test::run_program("/usr/bin/unshare", run);
}

// A failed run that finished no chunk gives back the disk it reserved, so that the next download
// finds its room: a 4 MiB file system, a 3 MiB file whose ranges all fail, then a 2 MiB file.
TEST_F(HttpDownload, FailedRunGivesBackTheDiskItReserved) {
  std::string why;
  const auto options = mount_namespace_options(dir_ / "probe", why);
  if (!options) SKIP_OR_FAIL_UNDER_CI("no mount namespace here: " << why);
  FileBehaviour failing;
  failing.fail_first = 99;
  ServedFile big(pattern_bytes(3 * kMiB, 3), failing);
  server_.route("/big", big.handler());
  const std::string small_content = pattern_bytes(2 * kMiB, 4);
  ServedFile small(small_content);
  server_.route("/small", small.handler());
  write_text(dir_ / "orig", small_content);
  const auto disk = dir_ / "disk";
  fs::create_directories(disk);
  const std::string script =
      "set -e\n"
      "trap 'umount \"$1\" 2>/dev/null' EXIT\n"
      "mount -t tmpfs -o size=4m tmpfs \"$1\"\n"
      "\"$2\" 1 3000 \"$3\" \"$1/big.bin\" || true\n"
      "stat -c '%s %b' \"$1/big.bin.zuvant-part\"\n"
      "\"$2\" 1 3000 \"$4\" \"$1/small.bin\" || true\n"
      "if cmp -s \"$1/small.bin\" \"$5\"; then echo same; else echo differs; fi\n";
  const auto r = run_in_mount_namespace(*options, script,
                                        {disk.string(), ZUVANT_HTTP_FETCH, server_.url("/big"),
                                         server_.url("/small"), (dir_ / "orig").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The site answered 503 Service Unavailable\n0 0\n" +
                       (disk / "small.bin").string() + "\nsame\n");
}

// On small file systems of their own: a partial file being resumed already holds its blocks, so
// only what is still missing must fit; a file that does not fit is refused before its partial
// file is made.
TEST_F(HttpResume, FreeSpaceCountsOnlyWhatIsStillMissing) {
  std::string why;
  const auto options = mount_namespace_options(dir_ / "probe", why);
  if (!options) SKIP_OR_FAIL_UNDER_CI("no mount namespace here: " << why);

  write_text(dir_ / "seed.part", partial_);
  write_text(dir_ / "seed.state", record_text(state_));
  write_text(dir_ / "orig", content_);
  const auto roomy = dir_ / "roomy";  // 6 MiB: the 4 MiB partial file leaves 2 MiB free
  const auto small = dir_ / "small";  // 3 MiB: less than the file
  fs::create_directories(roomy);
  fs::create_directories(small);
  const std::string script =
      "set -e\n"
      "trap 'umount \"$1\" \"$2\" 2>/dev/null' EXIT\n"
      "mount -t tmpfs -o size=6m tmpfs \"$1\"\n"
      "mount -t tmpfs -o size=3m tmpfs \"$2\"\n"
      "mkdir \"$1/out\"\n"
      "cp \"$3\" \"$1/out/file.bin.zuvant-part\"\n"
      "cp \"$4\" \"$1/out/file.bin.zuvant-state\"\n"
      "\"$5\" 1 3000 \"$6\" \"$1/out/file.bin\" || true\n"
      "if cmp -s \"$1/out/file.bin\" \"$7\"; then echo same; else echo differs; fi\n"
      "\"$5\" 1 3000 \"$6\" \"$2/out/file.bin\" || true\n"
      "ls -A \"$2/out\"\n";
  const auto r =
      run_in_mount_namespace(*options, script,
                             {roomy.string(), small.string(), (dir_ / "seed.part").string(),
                              (dir_ / "seed.state").string(), ZUVANT_HTTP_FETCH, server_.url("/f"),
                              (dir_ / "orig").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, (roomy / "out" / "file.bin").string() +
                       "\nsame\nNot enough room on the disk: No space left on device\n");
  EXPECT_EQ(chunks_asked(), (std::set<uint64_t>{0, 3}));
}

// The download in a child process dies by SIGKILL once its record shows finished chunks; the
// next run fetches none of those again.
TEST_F(HttpResume, KilledDownloadResumes) {
  const std::string content = pattern_bytes(8 * kMiB + 7, 5);
  FileBehaviour slow;
  slow.rate = 4 * kMiB;
  slow.etag = "\"k\"";
  ServedFile file(content, slow);
  server_.route("/k", file.handler());
  target_ = dir_ / "killed" / "k.bin";

  const std::string url = server_.url("/k");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(ZUVANT_HTTP_FETCH, ZUVANT_HTTP_FETCH, "2", "30", url.c_str(), target_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::optional<ResumeRecord> seen;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    auto text = read_file(record());
    seen = text ? parse_record(*text) : std::nullopt;
    if (seen && std::count(seen->done.begin(), seen->done.end(), true) >= 2) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself first";
  // What the record held when the child died.
  const auto saved = parse_record(read_text(record()));
  ASSERT_TRUE(saved);
  const auto finished = std::count(saved->done.begin(), saved->done.end(), true);
  ASSERT_GE(finished, 2);
  ASSERT_LT(finished, 9);

  const size_t before = file.ranges_asked().size();
  FileBehaviour quick;
  quick.etag = "\"k\"";
  file.set_behaviour(quick);
  auto result = run(server_.url("/k"), 4);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(sha256_hex(read_text(target_)), sha256_hex(content));
  EXPECT_EQ(chunks_asked_since(file, before), unfinished(*saved));
}

}  // namespace
}  // namespace zuvant
