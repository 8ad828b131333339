/*
 * A small HTTP/1.1 server for tests. It listens on an address with a kernel-chosen port and starts
 * one thread per connection. Each thread reads request heads, logs them and passes each to the
 * handler routed for its path, through a Reply that writes to the socket. stop sets a shared flag,
 * shuts every socket down and wakes paced or hanging replies through one condition variable, then
 * joins the threads. ServedFile's handler serves one file's content with range and validator
 * behaviours that tests switch on to mimic awkward servers.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace zuvant::test {

namespace {

using namespace std::chrono_literals;

// ASCII case-insensitive comparison, as used for header names and values.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only a whole string of decimal digits counts: "", "12a" and "-1" give nothing.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Strips spaces and tabs at both ends, and a trailing carriage return.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A status without a listed phrase gets "Whatever".
std::string reason(int status) {
  static const std::map<int, std::string> kPhrases = {
      {200, "OK"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {404, "Not Found"},
      {416, "Range Not Satisfiable"},
      {503, "Service Unavailable"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? "Whatever" : it->second;
}

// An HTTP date `seconds` after Mon, 01 Jan 2024 00:00:00 GMT, for up to a day.
std::string http_date(uint64_t seconds) {
  // 3725 seconds gives 01:02:05; the hour wraps after a day and the date never changes.
  char text[64];
  std::snprintf(text, sizeof text, "Mon, 01 Jan 2024 %02u:%02u:%02u GMT",
                static_cast<unsigned>(seconds / 3600 % 24),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return text;
}

// Requests are read whole (head only; GET carries no body) up to this size.
constexpr size_t kMaxHead = 64 * 1024;

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

// "bytes=100-199" gives {100, 199}. Open-ended "bytes=100-", suffix "bytes=-5" and multi-range
// "bytes=0-1,5-6" give nothing, because each side must be a plain number. The order of the two
// ends is not checked.
std::optional<std::pair<uint64_t, uint64_t>> Request::range() const {
  auto v = header("range");
  if (!v || !v->starts_with("bytes=")) return std::nullopt;
  const std::string_view value = std::string_view(*v).substr(6);
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = number(value.substr(0, dash));
  auto last = number(value.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  return std::pair{*first, *last};
}

// Loops over partial sends and checks for a stop between pieces; MSG_NOSIGNAL turns a closed peer
// into a failed send instead of SIGPIPE.
bool Reply::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.stopping_) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Reply::send_paced(std::string_view bytes, uint64_t bytes_per_second) {
  if (bytes_per_second == 0) return send(bytes);
  constexpr auto kStep = 20ms;
  // One slice per 20 ms step: 1000 bytes/s sends 20 bytes per step, and tiny rates still send at
  // least one byte.
  const size_t slice = std::max<uint64_t>(bytes_per_second * kStep.count() / 1000, 1);
  auto next = std::chrono::steady_clock::now();
  while (!bytes.empty()) {
    const size_t n = std::min(slice, bytes.size());
    if (!send(bytes.substr(0, n))) return false;
    bytes.remove_prefix(n);
    // The next deadline is absolute, so time spent sending does not add up into drift; the wait
    // wakes early and fails the send when the server stops.
    next += kStep;
    std::unique_lock lock(server_.mutex_);
    if (server_.stopped_.wait_until(lock, next, [&] { return server_.stopping_.load(); })) {
      return false;
    }
  }
  return true;
}

// A Content-Length is added from the body unless the caller gave one, whose value is then sent as
// it is.
bool Reply::answer(int status, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  bool has_length = false;
  for (const auto& [n, v] : headers) {
    head += n + ": " + v + "\r\n";
    if (iequal(n, "content-length")) has_length = true;
  }
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  return send(head) && send(body);
}

// Returns after `limit` or as soon as the server starts stopping.
void Reply::hang(std::chrono::milliseconds limit) {
  std::unique_lock lock(server_.mutex_);
  server_.stopped_.wait_for(lock, limit, [&] { return server_.stopping_.load(); });
}

// Sends `unit` up to `times` times, 20 ms apart, stops at the first failed send and always asks
// for the connection to close.
void Reply::drip(std::string_view unit, int times) {
  for (int i = 0; i < times && send(unit); ++i) hang(20ms);
  close();
}

TestServer::TestServer(const std::string& address) : address_(address) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so bind takes a free port that getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("bad address " + address);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accepting thread starts only once port_ is known.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  stop();
}

std::string TestServer::url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

void TestServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void TestServer::answer(const std::string& path, int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  route(path, [status, body = std::move(body), headers = std::move(headers)](
                  const Request&, Reply& r) { r.answer(status, body, headers); });
}

std::vector<std::string> TestServer::targets() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.target);
  return out;
}

void TestServer::stop() {
  // exchange makes only the first call do the work, including the one from the destructor.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    // Shutting the connections down wakes threads blocked in recv; the notify, made under the
    // mutex after stopping_ is set, wakes paced and hanging replies without a lost wake-up.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    stopped_.notify_all();
  }
  // The acceptor is joined before threads_ is taken, so no connection thread can be added after
  // the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

void TestServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Any error other than an interrupt ends the loop; the shutdown in stop() causes one.
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Checked again under the mutex: a connection accepted after stop() shut the others down is
    // closed rather than served.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    const int connection = ++connections_;
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

// Serves requests one after another on a kept-alive connection; bytes after one head stay in
// buffer for the next.
void TestServer::serve(int fd, int connection) {
  // A client that goes quiet does not hold the thread for long.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buffer;
  bool keep = true;
  while (keep && !stopping_) {
    size_t end;
    // Reading stops at the blank line or at kMaxHead bytes; a head that has no blank line by then
    // drops the connection.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < kMaxHead) {
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        keep = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    if (!keep || end == std::string::npos) break;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    Request req;
    req.connection = connection;
    size_t pos = head.find("\r\n");
    // "GET /a?b HTTP/1.1" gives method "GET" and target "/a?b".
    const std::string line = head.substr(0, pos);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Each header line follows a CRLF; lines without a colon are skipped, names are kept as sent
    // and values trimmed.
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string h =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (const size_t colon = h.find(':'); colon != std::string::npos) {
        req.headers.emplace_back(h.substr(0, colon), std::string(trim(h.substr(colon + 1))));
      }
      pos = next;
    }
    Handler handler;
    {
      // Logged before handling, so requests() includes ones whose handler hangs; the handler is
      // copied out so it runs without the mutex held.
      std::lock_guard lock(mutex_);
      log_.push_back(req);
      if (auto it = routes_.find(req.path()); it != routes_.end()) handler = it->second;
    }
    Reply reply(*this, fd);
    if (handler) {
      handler(req, reply);
    } else {
      // An unrouted path gets 404 with an empty body.
      reply.answer(404, "");
    }
    auto c = req.header("connection");
    // The connection is kept unless the reply closed it or the client asked for "Connection:
    // close".
    if (reply.close_ || (c && iequal(*c, "close"))) keep = false;
  }
  std::lock_guard lock(mutex_);
  // Removed under the mutex before closing, so stop() never shuts down a descriptor number already
  // reused.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

ServedFile::ServedFile(std::string content, FileBehaviour behaviour) {
  set(std::move(content), std::move(behaviour));
}

void ServedFile::set(std::string content, FileBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  // Content is held through a shared pointer to const, so a handler already running keeps serving
  // the old bytes while set replaces them.
  state_->content = std::make_shared<const std::string>(std::move(content));
  state_->behaviour = std::move(behaviour);
  // Resetting the count restarts behaviours tied to the first N range requests; the answer count
  // behind the ETag and date turns is not reset.
  state_->range_requests = 0;
}

void ServedFile::set_behaviour(FileBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = std::move(behaviour);
  state_->range_requests = 0;
}

std::vector<std::pair<uint64_t, uint64_t>> ServedFile::ranges_asked() const {
  std::lock_guard lock(state_->mutex);
  return state_->asked;
}

Handler ServedFile::handler() {
  // Content, behaviour and counters are snapshotted under the lock, and the rest of the answer is
  // built and sent without it.
  return [state = state_](const Request& req, Reply& reply) {
    std::shared_ptr<const std::string> shared;
    FileBehaviour b;
    int nth = 0;  // which range request this is, counted from 1; 0 for others
    const auto range = req.range();
    // "bytes=0-0" counts as a probe, not as a range request.
    const bool probe = range && range->first == 0 && range->second == 0;
    {
      std::lock_guard lock(state->mutex);
      shared = state->content;
      b = state->behaviour;
      // Every answer, probes included, advances the turn: with two ETag turns, answers 0, 2 and 4
      // carry the first.
      const uint64_t n = state->answers++;
      if (!b.etag_turns.empty()) b.etag = b.etag_turns[n % b.etag_turns.size()];
      if (!b.date_turns.empty()) b.last_modified = b.date_turns[n % b.date_turns.size()];
      if (b.new_etag_each_answer) b.etag = "\"r" + std::to_string(n) + "\"";
      if (b.new_date_each_answer) b.last_modified = http_date(n);
      if (range && !probe) {
        nth = ++state->range_requests;
        state->asked.push_back(*range);
      }
    }
    const std::string& content = *shared;
    const uint64_t size = content.size();
    std::vector<std::pair<std::string, std::string>> headers;
    if (b.etag) headers.emplace_back("ETag", *b.etag);
    if (b.last_modified) headers.emplace_back("Last-Modified", *b.last_modified);
    const auto if_range = req.header("if-range");
    // If-Range matches only an equal strong ETag or the exact Last-Modified text; a weak "W/" ETag
    // never matches, so such a range request is answered whole.
    const bool other_version = b.if_range && if_range &&
                               !(b.etag && *if_range == *b.etag && !b.etag->starts_with("W/")) &&
                               !(b.last_modified && *if_range == *b.last_modified);
    // Sends nothing, waits up to 10 s, then closes.
    if ((probe && b.hang_probe) || (nth && b.hang_ranges)) {
      reply.hang(10s);
      reply.close();
      return;
    }
    // A whole-file 200 when ranges are off, no range was asked, ranges are answered whole, or
    // If-Range names another version. The head is built here so the body can be paced, and
    // Content-Length is the gzipped size when the client's Accept-Encoding mentions gzip.
    if (!b.ranges || !range || (nth && b.whole_for_ranges) || (range && other_version)) {
      std::string body = content;
      const auto accept = req.header("accept-encoding");
      if (b.gzip && accept && accept->find("gzip") != std::string::npos) {
        body = gzip(body);
        headers.emplace_back("Content-Encoding", "gzip");
      }
      headers.emplace_back("Content-Length", std::to_string(body.size()));
      std::string head = "HTTP/1.1 200 OK\r\n";
      for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
      if (reply.send(head + "\r\n")) reply.send_paced(body, b.rate);
      return;
    }
    // A probe gets 206 with the first byte and "bytes 0-0/size" unless probe_range replaces that
    // text or probe_status replaces the whole answer.
    if (probe) {
      if (b.probe_status) {
        reply.answer(*b.probe_status, "", headers);
        return;
      }
      headers.emplace_back("Content-Range",
                           b.probe_range.value_or("bytes 0-0/" + std::to_string(size)));
      reply.answer(206, content.substr(0, 1), headers);
      return;
    }
    // nth counts from 1: with fail_first 2, range requests 1 and 2 get 503 and the third is
    // served.
    if (nth <= b.fail_first) {
      reply.answer(503, "busy", headers);
      return;
    }
    if (range->first >= size) {
      headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      reply.answer(416, "", headers);
      return;
    }
    // The end is clipped to the last byte: for 100 bytes, 90-199 serves 90-99, ten bytes.
    const uint64_t last = std::min(range->second, size - 1);
    std::string body = content.substr(range->first, last - range->first + 1);
    // body_delta makes the body one byte short or long while Content-Range keeps the true span;
    // Content-Length follows the changed body.
    if (b.body_delta < 0 && !body.empty()) body.pop_back();
    if (b.body_delta > 0) body += 'X';
    // wrong_range shifts both ends in Content-Range up by one.
    const uint64_t shift = b.wrong_range ? 1 : 0;
    if (!b.no_content_range) {
      headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first + shift) + "-" +
                                                std::to_string(last + shift) + "/" +
                                                std::to_string(size));
    }
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    std::string head = "HTTP/1.1 206 Partial Content\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    if (!reply.send(head + "\r\n")) return;
    // Among the first drop_first range requests, only drop_after bytes are sent before closing,
    // when that is less than the body.
    if (nth <= b.drop_first && b.drop_after < body.size()) {
      reply.send_paced(std::string_view(body).substr(0, b.drop_after), b.rate);
      reply.close();
      return;
    }
    // The same for stalls, except the connection goes quiet for up to 10 s before closing.
    if (nth <= b.stall_first && b.stall_after < body.size()) {
      reply.send_paced(std::string_view(body).substr(0, b.stall_after), b.rate);
      reply.hang(10s);
      reply.close();
      return;
    }
    if (!reply.send_paced(body, b.rate)) reply.close();
  };
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Window bits 15 + 16 select the gzip wrapper instead of the zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The output is sized from deflateBound plus 32 bytes so one Z_FINISH call is expected to
  // finish; any other result throws.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  return out;
}

}  // namespace zuvant::test
