// The one HTTP client that every download shares: libcurl easy handles that draw on one cache of
// DNS answers and TLS sessions. Requests go through HttpSession (engine/http.h).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace zuvant {

class HttpClient {
 public:
  struct Options {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{20000};
    long pooled_per_host = 32;  // idle connections a session keeps for reuse
  };

  static std::expected<std::shared_ptr<HttpClient>, std::string> create(Options options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Options& options() const { return options_; }

  // Applies the shared caches and the client-wide settings to an easy handle: HTTP/1.1 only,
  // http and https only, the system's CA bundle, proxies from the environment.
  void configure(CURL* easy) const;

 private:
  explicit HttpClient(Options options) : options_(std::move(options)) {}
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  Options options_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

}  // namespace zuvant
