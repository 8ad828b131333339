// A small HTTP/1.1 server on a loopback address for tests. Each connection has its own thread;
// handlers write the raw answer themselves, so that they can misbehave precisely: wrong headers,
// short or long bodies, dropped connections, pacing, hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zuvant::test {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  int connection = 0;  // which connection (counted from 1) carried it

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header with this name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // "Range: bytes=first-last".
  std::optional<std::pair<uint64_t, uint64_t>> range() const;
};

class TestServer;

// The handler's side of one request.
class Reply {
 public:
  // False once the peer is gone or the server stops.
  bool send(std::string_view bytes);
  // Sends at about `bytes_per_second`, in small slices.
  bool send_paced(std::string_view bytes, uint64_t bytes_per_second);
  // A status line, the given headers, Content-Length (unless given) and the body.
  bool answer(int status, std::string_view body,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Waits until the server stops or `limit` passes.
  void hang(std::chrono::milliseconds limit);
  // Sends `unit` every 20 ms, `times` times at most (fewer once the peer is gone), then ends the
  // connection: an answer fed in drops.
  void drip(std::string_view unit, int times = 150);
  // Ends the connection after this request.
  void close() { close_ = true; }

 private:
  friend class TestServer;
  Reply(TestServer& server, int fd) : server_(server), fd_(fd) {}
  TestServer& server_;
  int fd_;
  bool close_ = false;
};

using Handler = std::function<void(const Request&, Reply&)>;

class TestServer {
 public:
  // Listens on `address` (any 127.x.y.z) at a free port.
  explicit TestServer(const std::string& address = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://address:port" followed by `path`.
  std::string url(std::string_view path) const;
  // Requests whose path is exactly `path` go to `handler`; others get 404.
  void route(const std::string& path, Handler handler);
  // Requests for `path` get `status`, `body` and `headers`, every time.
  void answer(const std::string& path, int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});
  std::vector<Request> requests() const;
  // The targets of the requests so far, in the order they came.
  std::vector<std::string> targets() const;
  int connections() const { return connections_.load(); }
  // Ends every connection and hang; called by the destructor.
  void stop();

 private:
  friend class Reply;
  void accept_loop();
  void serve(int fd, int connection);

  std::string address_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> log_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// How a served file misbehaves. Counted faults ("the first n") count the range requests other
// than the one-byte probe (bytes=0-0).
struct FileBehaviour {
  // False: every request gets the whole file with 200.
  bool ranges = true;
  // The Content-Range of the probe's 206 in place of the right one.
  std::optional<std::string> probe_range;
  // The probe's status, with an empty body.
  std::optional<int> probe_status;
  // 503 to the first n range requests.
  int fail_first = 0;
  // The first n range bodies end after `drop_after` bytes (the connection closes).
  int drop_first = 0;
  uint64_t drop_after = 0;
  // The first n range bodies stop after `stall_after` bytes (the connection stays open).
  int stall_first = 0;
  uint64_t stall_after = 0;
  // Range bodies one byte short (-1) or long (+1), with a Content-Length to match.
  int body_delta = 0;
  // Range answers name the range one byte further on.
  bool wrong_range = false;
  // Range answers other than the probe's carry no Content-Range.
  bool no_content_range = false;
  // Range requests other than the probe get 200 and the whole file.
  bool whole_for_ranges = false;
  // Bytes per second per connection; 0 for no limit.
  uint64_t rate = 0;
  // The probe, or the other range requests, get no answer at all.
  bool hang_probe = false;
  bool hang_ranges = false;
  // Requests without a range that accept gzip get it.
  bool gzip = false;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // Replicas behind one address that serve the same bytes but name them differently: each answer
  // (the probe's included) takes the next of these in turn, in place of `etag` and
  // `last_modified`.
  std::vector<std::string> etag_turns;
  std::vector<std::string> date_turns;
  // Each answer names a version never named before: the ETag "\"r<n>\"", the date n seconds on.
  bool new_etag_each_answer = false;
  bool new_date_each_answer = false;
  // Range requests whose If-Range names another version (a weak ETag never matches) get 200 and
  // the whole file, as the standard says; false: If-Range is ignored.
  bool if_range = true;
};

// A file that a test serves and may change between runs.
class ServedFile {
 public:
  explicit ServedFile(std::string content, FileBehaviour behaviour = {});
  void set(std::string content, FileBehaviour behaviour);
  void set_behaviour(FileBehaviour behaviour);
  Handler handler();
  // The range requests other than the probe that have arrived.
  std::vector<std::pair<uint64_t, uint64_t>> ranges_asked() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::shared_ptr<const std::string> content;
    FileBehaviour behaviour;
    int range_requests = 0;
    uint64_t answers = 0;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The gzip form of `data`.
std::string gzip(std::string_view data);

}  // namespace zuvant::test
