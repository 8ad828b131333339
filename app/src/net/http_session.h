// HTTP requests over a client: validated request headers, redirects followed through the
// program's own URL parser, the answer's head, and the body read piece by piece, with a cancel
// flag that stops a request also while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/http_error.h"
#include "util/http_status.h"

namespace zuvant {

// Request headers in order; each name (compared without ASCII case) at most once.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// A non-empty token of letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
bool valid_header_name(std::string_view name);
// No control character other than tab, and no DEL (so never CR, LF or NUL).
bool valid_header_value(std::string_view value);
// The valid pairs in order, invalid ones skipped; a later pair replaces the value of an earlier
// one of the same name.
RequestHeaders make_request_headers(std::span<const std::pair<std::string, std::string>> headers);

// The body's length from an answer's Content-Length headers, when it is exact: digits only, the
// same in every Content-Length, and no Transfer-Encoding or Content-Encoding other than identity.
std::optional<uint64_t> exact_body_length(
    std::span<const std::pair<std::string, std::string>> headers);

// The lowest speed a request keeps up, as libcurl judges it: it fails once fewer than
// `bytes_per_second` arrive each second for `period`.
struct LowSpeedLimit {
  long bytes_per_second = 0;
  std::chrono::seconds period{0};
};

// The least body bytes that a request with a stall limit must bring in every span of that limit;
// a body that drips in more slowly counts as stalled.
inline constexpr uint64_t kStallFloorBytes = 1024;

struct HttpRequest {
  std::string url;
  RequestHeaders headers;
  // Inclusive byte range, sent as "Range: bytes=first-last". A ranged request always asks for the
  // identity encoding.
  std::optional<std::pair<uint64_t, uint64_t>> range;
  // Sent with the range as "If-Range": the version of the file (its ETag or its date) whose bytes
  // are wanted. A site that holds another version answers 200 with the whole file.
  std::optional<std::string> if_range;
  // Lets a request without a range take a gzip body, which is decoded on the way.
  bool accept_gzip = false;
  // Limit on the whole request: connecting, redirects, the answer and the body.
  std::optional<std::chrono::milliseconds> total_limit;
  // The request fails when the answer's head has not all arrived this long after the request was
  // sent (connecting has the client's connect timeout), or when its body brings fewer than
  // kStallFloorBytes in a span this long.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::optional<LowSpeedLimit> low_speed;
};

// One libcurl handle for one thread, sending requests one after the other. The connection of a
// completed answer stays open for the next request to the same site.
class HttpSession {
 public:
  explicit HttpSession(const HttpClient& client);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends a GET request and waits for the head of the final answer. Redirects (301, 302, 303,
  // 307, 308) are followed to the schemes that the client allows only, at most 10;
  // Authorization and Cookie headers are not carried to another site. While `cancel` is set the
  // request stops at once (within about 100 ms), also while it waits: a watch over the waiting
  // requests looks at their flags and wakes those that are to stop. Drops what is left of the
  // previous answer.
  std::expected<void, HttpError> send(const HttpRequest& request,
                                      const std::atomic<bool>* cancel = nullptr);

  // The answer's status code.
  long status() const { return status_; }
  // The raw bytes of the answer's first header named `name` (any case), without the white space
  // around them.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body's length from Content-Length, when it is exact: no content or transfer encoding.
  std::optional<uint64_t> exact_length() const;

  // The next piece of the body (valid until the next call), nothing at its end, or an error.
  std::expected<std::optional<std::string_view>, HttpError> next_piece();

  // Reads the rest of the body, handing each piece to `sink` as it arrives (valid during the
  // call only, never copied on the way); `sink` returns false to stop reading, which drops the
  // rest of the answer. The error that ended the body otherwise.
  std::expected<void, HttpError> read_body(const std::function<bool(std::string_view)>& sink);

  // Drops the rest of the answer; an unfinished body closes its connection.
  void close();

 private:
  void start(const std::string& url, const HttpRequest& request, bool same_origin,
             std::optional<std::chrono::steady_clock::time_point> deadline);
  // Reads and drops a redirect's short body, so that its connection can serve the next hop.
  void drain();
  // Runs the transfer until `ready()` holds or the transfer has ended.
  template <class Ready>
  std::expected<void, HttpError> pump(Ready&& ready);
  // Why the transfer ended without a complete answer.
  HttpError failure() const;
  void detach();

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_request_ready(void* self, char*, char*, int, int);

  const HttpClient& client_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool attached_ = false;  // easy_ is in multi_
  char error_[CURL_ERROR_SIZE] = {};

  // The current request.
  const std::atomic<bool>* cancel_ = nullptr;
  std::optional<std::chrono::milliseconds> stall_limit_;
  // The stall limit counts from here: the request sent, while the head is awaited; then the
  // moment the body last made up kStallFloorBytes, of which `span_bytes_` have come since.
  std::chrono::steady_clock::time_point span_start_;
  uint64_t span_bytes_ = 0;
  // The current answer.
  std::optional<HttpError> failure_;  // why the session itself ended the transfer
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::string pending_;
  bool handed_out_ = false;  // pending_ was returned by next_piece
  bool paused_ = false;      // libcurl holds a piece until next_piece asks for more
  // While read_body runs: where pieces go, and whether it said to stop.
  const std::function<bool(std::string_view)>* sink_ = nullptr;
  bool sink_stopped_ = false;
};

}  // namespace zuvant
