/*
 * Runs one HTTP request at a time over a libcurl easy handle driven by the session's own multi
 * handle. send parses the address, starts the request and pumps until the head has arrived,
 * following redirects itself. The caller then reads the body piece by piece with next_piece, or
 * through a sink with read_body. The libcurl callbacks on_request_ready, on_header and on_body
 * fill in the status, the headers and the pending buffer, and they move the stall clock. pump is
 * the one loop that drives the transfer, checks the cancel flag and the stall limit, and waits.
 */
#include "net/http_session.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include "util/text.h"
#include "util/url.h"

namespace zuvant {

namespace {

using Clock = std::chrono::steady_clock;

// A send follows at most this many redirects; the next one is refused with an Address error.
constexpr int kMaxRedirects = 10;
// A redirect's body is read to its end (so the connection stays usable) up to this size.
constexpr size_t kRedirectBodyLimit = 64 * 1024;
// The longest a request waits without looking at its state, when nothing else wakes it: input,
// libcurl's own timers, its stall limit or a cancel.
constexpr std::chrono::milliseconds kLongestWait{10000};
// Body bytes read ahead of the reader, at most (plus one read of libcurl's).
constexpr size_t kPendingLimit = 256 * 1024;

// The token characters of HTTP header names: letters, digits and this set of punctuation.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Strips spaces and tabs from both ends, so " \tgzip " gives "gzip".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Other answers, 300 or 304 among them, are not followed: send returns them to the caller as they
// are.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

uint16_t effective_port(const Url& u) {
  if (u.port()) return *u.port();
  return u.scheme() == "https" ? 443 : 80;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && effective_port(a) == effective_port(b);
}

// What libcurl receives: the parsed URL in its serialised ASCII form, without the fragment,
// which is never sent. '#' cannot occur earlier in a serialised URL.
std::string wire_url(const Url& u) {
  std::string href = u.href();
  if (const size_t hash = href.find('#'); hash != std::string::npos) href.resize(hash);
  return href;
}

std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  const double s = static_cast<double>(d.count()) / 1000.0;
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s);
  std::string out(buf, ec == std::errc() ? end : buf);
  return out + (out == "1" ? " second" : " seconds");
}

}  // namespace

// A name must be a non-empty token: "X-Id" passes, while "X Id" and "" do not.
bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Tabs and any byte from 0x20 up, except DEL, pass, including bytes above 0x7F; CR and LF are
// refused, so a value cannot begin a new header line.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Keeps only valid pairs, and a later name that matches an earlier one without regard to case
// replaces its value while keeping the first one's place and spelling: ("A","1"),("a","2") gives
// ("A","2").
RequestHeaders make_request_headers(std::span<const std::pair<std::string, std::string>> headers) {
  RequestHeaders map;
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    auto it = std::find_if(map.begin(), map.end(),
                           [&](const auto& p) { return ascii_iequal(p.first, name); });
    if (it != map.end()) {
      it->second = value;
    } else {
      map.emplace_back(name, value);
    }
  }
  return map;
}

// When either handle cannot be made, the one that was made is freed before bad_alloc is thrown.
HttpSession::HttpSession(const HttpClient& client) : client_(client) {
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    throw std::bad_alloc();
  }
  // The client-wide settings go on first; the callbacks then get this session as their data
  // pointer.
  client_.configure(easy_);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpSession::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpSession::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HttpSession::on_request_ready);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  // Each session's multi handle has its own connection cache, capped at the client's
  // idle_connections.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, client_.options().idle_connections);
}

HttpSession::~HttpSession() {
  detach();
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
  curl_slist_free_all(header_list_);
}

void HttpSession::detach() {
  if (attached_) {
    curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
  }
}

// Ends the current transfer without reading the rest of it: the session counts as finished, and
// any buffered body is dropped.
void HttpSession::close() {
  detach();
  finished_ = true;
  pending_.clear();
  handed_out_ = false;
}

int HttpSession::on_request_ready(void* self, char*, char*, int, int) {
  // Connected: the request goes out now, and the whole head must come within the stall limit.
  static_cast<HttpSession*>(self)->span_start_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called for each header line of each answer, interim ones included; returning the full length
// tells libcurl to go on.
size_t HttpSession::on_header(char* data, size_t size, size_t count, void* self) {
  auto* s = static_cast<HttpSession*>(self);
  const size_t length = size * count;
  if (s->head_done_) return length;  // trailers of a chunked body
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx answer comes before the final one).
    s->headers_.clear();
    s->status_ = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // The three characters after the first space are the code, so "HTTP/1.1 404 Not Found" gives
      // 404; a short or non-numeric code leaves the status at 0.
      const std::string_view code = line.substr(space + 1, 3);
      if (auto v = parse_decimal(code); v && code.size() == 3) s->status_ = static_cast<long>(*v);
    }
    return length;
  }
  // Only a final answer's blank line (status 200 or above) ends the head, so after a 100 Continue
  // the next answer starts afresh; the stall clock then restarts for the body.
  if (line.empty()) {
    if (s->status_ >= 200) {
      s->head_done_ = true;
      s->span_start_ = Clock::now();
      s->span_bytes_ = 0;
    }
    return length;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete continuation line belongs to the header before it.
    if (!s->headers_.empty()) {
      auto& value = s->headers_.back().second;
      value += ' ';
      value += trim_ows(line);
    }
    return length;
  }
  // A line without a colon is ignored; a value keeps its inner spaces but loses those at its ends.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  s->headers_.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim_ows(line.substr(colon + 1))));
  return length;
}

size_t HttpSession::on_body(char* data, size_t size, size_t count, void* self) {
  auto* s = static_cast<HttpSession*>(self);
  const size_t length = size * count;
  // Once kStallFloorBytes have arrived since the clock last moved, the clock restarts, so a
  // trickle of fewer bytes within the stall limit is judged a stall.
  s->span_bytes_ += length;
  if (s->span_bytes_ >= kStallFloorBytes) {
    s->span_start_ = Clock::now();
    s->span_bytes_ = 0;
  }
  if (s->sink_) {
    if ((*s->sink_)(std::string_view(data, length))) return length;
    s->sink_stopped_ = true;
    // Returning 0 makes libcurl end the transfer with a write error, which read_body does not
    // report because sink_stopped_ is set.
    return 0;  // ends the transfer
  }
  // Enough is waiting for the reader: libcurl keeps this piece and reads no more until
  // next_piece resumes the transfer.
  if (s->pending_.size() >= kPendingLimit) {
    s->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  s->pending_.append(data, length);
  return length;
}

// The most specific error comes first: the one the session set itself, then libcurl's error
// buffer, then the result code's text, and otherwise a generic text.
HttpError HttpSession::failure() const {
  if (failure_) return *failure_;
  if (error_[0]) return {HttpErrorKind::Network, error_};
  if (result_ != CURLE_OK) return {HttpErrorKind::Network, curl_easy_strerror(result_)};
  return {HttpErrorKind::Network, "The site sent no answer"};
}

// Drives the transfer until ready() holds or the transfer ends; between rounds it waits in
// curl_multi_poll for at most kLongestWait, or for the rest of the stall limit, or for kStep when
// the cancel flag is not watched.
template <class Ready>
std::expected<void, HttpError> HttpSession::pump(Ready&& ready) {
  const CancelWatch::Waiting waiting(client_.cancel_watch(), multi_, cancel_);
  for (;;) {
    if (paused_ && pending_.empty() && attached_) {
      // The reader has taken what waited: libcurl hands over the piece it kept and goes on.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    // Checked before performing, so data that is already buffered returns without a call into
    // libcurl.
    if (ready() || finished_) return {};
    // A set cancel flag becomes the failure before libcurl runs again.
    if (cancel_ && cancel_->load()) failure_ = cancelled_request();
    if (!failure_) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        failure_ = HttpError{HttpErrorKind::Network, curl_multi_strerror(mc)};
      }
    }
    int left = 0;
    // Only the completion message of this session's easy handle counts; result_ keeps libcurl's
    // outcome, which may itself be an error.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    // An end with an error code also returns success here; callers look at result_ afterwards.
    if (!failure_ && finished_) {
      // A complete answer leaves its connection in the session's cache for the next request.
      detach();
      return {};
    }
    if (!failure_ && ready()) return {};
    // A stall is judged only after reading what has arrived, so that a thread that was kept
    // from running for a while does not mistake that for a silent site.
    std::chrono::milliseconds wait =
        cancel_ && !waiting.watched() ? CancelWatch::kStep : kLongestWait;
    if (!failure_ && stall_limit_) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - span_start_);
      // With a 30 s limit and 12 s passed since the span began, the wait becomes at most 18 s, so
      // the poll wakes just as the limit is reached.
      if (waited >= *stall_limit_) {
        failure_ = HttpError{HttpErrorKind::Stalled,
                             "The site sent nothing for " + seconds_text(*stall_limit_)};
      } else {
        wait = std::min(wait, *stall_limit_ - waited);
      }
    }
    // Any failure ends the transfer: the handle leaves the multi handle and the session counts as
    // finished.
    if (failure_) {
      detach();
      finished_ = true;
      return std::unexpected(*failure_);
    }
    // The timeout is at least 1 ms, so a wait that has come down to zero does not become an
    // immediate return in a tight loop.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)),
                    nullptr);
  }
}

// Resets every field of the request before the transfer starts, because each redirect reuses the
// one easy handle.
void HttpSession::start(const std::string& url, const HttpRequest& request, bool same_origin,
                        std::optional<Clock::time_point> deadline) {
  detach();
  failure_.reset();
  status_ = 0;
  headers_.clear();
  head_done_ = false;
  finished_ = false;
  result_ = CURLE_OK;
  pending_.clear();
  handed_out_ = false;
  paused_ = false;
  error_[0] = '\0';

  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (!next) throw std::bad_alloc();
    header_list_ = next;
  };
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    // The session decides the range, the version it is of and the encoding itself.
    if (ascii_iequal(name, "range") || ascii_iequal(name, "if-range") ||
        ascii_iequal(name, "accept-encoding")) {
      continue;
    }
    // Credentials stay with the site they were meant for.
    if (!same_origin && (ascii_iequal(name, "authorization") || ascii_iequal(name, "cookie")))
      continue;
    // "Name;" is how libcurl sends a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // HTTP ranges include both ends: (0, 1023) sends "bytes=0-1023", which is the first 1024 bytes.
  if (request.range) {
    add("Range: bytes=" + std::to_string(request.range->first) + "-" +
        std::to_string(request.range->second));
    // If-Range goes only with a range; an empty or invalid validator is dropped.
    if (request.if_range && !request.if_range->empty() && valid_header_value(*request.if_range)) {
      add("If-Range: " + *request.if_range);
    }
  }
  // A range needs the bytes as they are stored, so that offsets fit the file; libcurl's own
  // decoding is off then, and also when gzip is not wanted.
  if (request.range || !request.accept_gzip) {
    add("Accept-Encoding: identity");
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr));
  } else {
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  // Without a deadline, 0 means no total limit; with one, the time left is given, at least 1 ms,
  // so a deadline that has passed still times out instead of meaning no limit.
  long timeout_ms = 0;
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    timeout_ms = std::max<long>(static_cast<long>(left.count()), 1);
  }
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeout_ms);
  const LowSpeedLimit low_speed = request.low_speed.value_or(LowSpeedLimit{});
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, low_speed.bytes_per_second);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed.period.count()));

  // Until the connection stands (when the request is sent), connecting has its own limit.
  span_start_ = Clock::now() + client_.options().connect_timeout;
  span_bytes_ = 0;
  // When the handle cannot be added, pump returns at once because finished_ is set, and send then
  // reports the recorded failure.
  if (curl_multi_add_handle(multi_, easy_) == CURLM_OK) {
    attached_ = true;
  } else {
    failure_ = HttpError{HttpErrorKind::Network, "Could not start the request"};
    finished_ = true;
  }
}

// Reads and drops a redirect's body so that its connection can be reused; it gives up once more
// than kRedirectBodyLimit bytes have passed or on any failure, and it detaches the handle either
// way.
void HttpSession::drain() {
  size_t drained = 0;
  while (!finished_ && drained <= kRedirectBodyLimit) {
    if (!pump([&] { return !pending_.empty(); })) break;
    drained += pending_.size();
    pending_.clear();
  }
  detach();
}

std::expected<void, HttpError> HttpSession::send(const HttpRequest& request,
                                                 const std::atomic<bool>* cancel) {
  // Any earlier transfer is closed first; the deadline covers the whole chain of redirects, not
  // each hop.
  close();
  cancel_ = cancel;
  stall_limit_ = request.stall_limit;
  const auto refused = [](std::string text) {
    return std::unexpected(HttpError{HttpErrorKind::Address, std::move(text)});
  };
  auto url = parse_url(request.url);
  if (!url) return refused("The address is not a valid web address");
  if (!client_.allows_scheme(url->scheme())) {
    return refused("The address is not an " + std::string(client_.allowed_schemes()) +
                   " address: " + url->scheme());
  }
  std::optional<Clock::time_point> deadline;
  if (request.total_limit) deadline = Clock::now() + *request.total_limit;
  const Url origin = *url;
  for (int followed = 0;; ++followed) {
    // Authorization and Cookie headers go only while the current address shares the first
    // address's origin.
    start(wire_url(*url), request, same_origin(*url, origin), deadline);
    if (auto r = pump([&] { return head_done_; }); !r) return r;
    // pump can succeed without a head when the transfer ended early, for example when the
    // connection closed before any answer arrived.
    if (!head_done_) {
      finished_ = true;
      return std::unexpected(failure());
    }
    // A redirect status without a Location header is returned as the answer itself.
    if (!is_followed_redirect(status_)) return {};
    const auto location = header("location");
    if (!location) return {};
    auto next = parse_url(*location, &*url);
    if (!next) return refused("The site redirected to an address that is not valid");
    if (!client_.allows_scheme(next->scheme())) {
      return refused("The site redirected to an address that is not " +
                     std::string(client_.allowed_schemes()) + ": " + next->scheme());
    }
    // Counting from 0, ten redirects are followed, and the eleventh is refused.
    if (followed == kMaxRedirects) {
      return refused("The site redirected more than " + std::to_string(kMaxRedirects) + " times");
    }
    drain();
    url = std::move(next);
  }
}

// Matches names without regard to case; when a header appears more than once, the earliest one
// wins.
std::optional<std::string_view> HttpSession::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (ascii_iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<uint64_t> HttpSession::exact_length() const {
  return exact_body_length(headers_);
}

// A length is exact only when the body is sent as it is: any Transfer-Encoding, or a
// Content-Encoding other than identity, gives none; repeated Content-Length values must agree, so
// 10 and 10 give 10, while 10 and 11 give none.
std::optional<uint64_t> exact_body_length(
    std::span<const std::pair<std::string, std::string>> headers) {
  std::optional<uint64_t> length;
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, "transfer-encoding")) return std::nullopt;
    if (ascii_iequal(n, "content-encoding") && !ascii_iequal(v, "identity")) return std::nullopt;
    if (ascii_iequal(n, "content-length")) {
      const auto value = parse_decimal(v);
      if (!value || (length && *length != *value)) return std::nullopt;
      length = value;
    }
  }
  return length;
}

// The piece handed out by the last call is dropped first, so a returned view stays valid only
// until the next next_piece or read_body call.
std::expected<std::optional<std::string_view>, HttpError> HttpSession::next_piece() {
  if (handed_out_) {
    pending_.clear();
    handed_out_ = false;
  }

  if (pending_.empty() && !finished_) {
    if (auto r = pump([&] { return !pending_.empty(); }); !r) return std::unexpected(r.error());
  }
  if (!pending_.empty()) {
    handed_out_ = true;
    return std::string_view(pending_);
  }
  // With nothing buffered and the transfer finished, a failed transfer gives its error, and a
  // complete one gives nullopt for the end of the body.
  if (failure_ || result_ != CURLE_OK) return std::unexpected(failure());
  return std::nullopt;
}

// Feeds the body to the sink: first whatever is already buffered, then each piece as on_body
// receives it; a sink that returns false stops the transfer and counts as success, with the
// session closed.
std::expected<void, HttpError> HttpSession::read_body(
    const std::function<bool(std::string_view)>& sink) {
  if (handed_out_) {
    pending_.clear();
    handed_out_ = false;
  }
  if (!pending_.empty()) {
    // What arrived before the reader came.
    const bool go_on = sink(pending_);
    pending_.clear();
    if (!go_on) {
      close();
      return {};
    }
  }
  sink_ = &sink;
  sink_stopped_ = false;
  auto r = pump([&] { return sink_stopped_; });
  sink_ = nullptr;
  // Checked before r, so the write error that comes from stopping is not reported as a failure.
  if (sink_stopped_) {
    close();
    return {};
  }
  if (!r) return r;
  if (failure_ || result_ != CURLE_OK) return std::unexpected(failure());
  return {};
}

}  // namespace zuvant
