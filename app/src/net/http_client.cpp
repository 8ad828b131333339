#include "net/http_client.h"

namespace zuvant {

namespace {

// libcurl's global set-up, once for the whole program, before its first client.
CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(Options options) {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  client->share_ = curl_share_init();
  if (!client->share_) return std::unexpected(std::string("could not create the shared cache"));
  CURLSHcode rc = curl_share_setopt(client->share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
  if (rc == CURLSHE_OK)
    rc = curl_share_setopt(client->share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, CURLSHOPT_USERDATA, client.get());
  // Connections are not shared: libcurl does not support one connection cache used by several
  // threads at once. Each session keeps its own connections alive instead.
  for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, CURLSHOPT_SHARE, data);
  }
  if (rc != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(rc)));
  return client;
}

HttpClient::~HttpClient() {
  if (share_) curl_share_cleanup(share_);
}

void HttpClient::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HttpClient*>(self)->locks_[data].lock();
}

void HttpClient::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<HttpClient*>(self)->locks_[data].unlock();
}

void HttpClient::configure(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // One HTTP/1.1 connection per transfer: ranges run side by side on their own connections.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
  // Redirects are followed by HttpSession itself, through the program's own URL parser.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // The parsed URL's path is already normalised; send it as it is.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // A proxy's answer to CONNECT is not the site's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
}

bool HttpClient::allows_scheme(std::string_view scheme) const {
  return scheme == "https" || (scheme == "http" && !options_.https_only);
}

std::string_view HttpClient::allowed_schemes() const {
  return options_.https_only ? "https" : "http or https";
}

}  // namespace zuvant
