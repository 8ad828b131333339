// An HTTP client: libcurl easy handles that draw on one cache of DNS answers and TLS sessions.
// Every download shares one; the updater makes its own, for https only. Requests go through
// HttpSession (net/http_session.h).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/cancel_watch.h"

namespace zuvant {

class HttpClient {
 public:
  struct Options {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{20000};
    // The most idle connections each session keeps open for reuse, whatever their sites.
    long idle_connections = 32;
    // Only https addresses, where redirects lead as well.
    bool https_only = false;
    // A file of trusted certificates in place of the system's CA bundle; empty for the system's.
    std::string ca_file{};
  };

  static std::expected<std::shared_ptr<HttpClient>, std::string> create(Options options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Options& options() const { return options_; }

  // Applies the shared caches and the client-wide settings to an easy handle: HTTP/1.1 only,
  // http and https only (or https only), the system's CA bundle (or the client's own file),
  // proxies from the environment.
  void configure(CURL* easy) const;

  // The watch over this client's requests that wait with a cancel flag; its thread ends with the
  // client.
  CancelWatch& cancel_watch() const { return *cancel_watch_; }

  // Whether an address of this scheme may be fetched, and the schemes that may, as text.
  bool allows_scheme(std::string_view scheme) const;
  std::string_view allowed_schemes() const;

 private:
  explicit HttpClient(Options options) : options_(std::move(options)) {}
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  Options options_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::unique_ptr<CancelWatch> cancel_watch_ = std::make_unique<CancelWatch>();
};

}  // namespace zuvant
