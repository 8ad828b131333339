/*
 * A client of the WebDriver protocol. WebDriver runs WebKitWebDriver as a child process on a
 * loopback port and sends each command as one HTTP request through curl. Session adds its session
 * id to every path and sends each command through its driver's call. A session starts with a POST
 * of capabilities naming the program under test and its arguments. It ends by deleting its window
 * and then the session. A WebDriver must outlive its sessions, because each one holds a reference
 * to it.
 */
#include "shell/webdriver.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zuvant::test {
namespace {

using nlohmann::json;

// Binds port 0 on loopback so the kernel picks a free port, reads that port back and closes the
// socket before the driver is started. Returns 0 if bind or getsockname fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The curl write callback appends each chunk to the std::string given as WRITEDATA. It returns the
// full byte count, because a smaller count makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

WebDriver::WebDriver(const std::map<std::string, std::optional<std::string>>& env,
                     const std::string& log)
    : port_(free_port()) {
  process_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)},
      env, std::string(), log);
  // Polls /status for up to 20 seconds. If time runs out or the driver exits, ready_ stays false,
  // which callers check through ready().
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = call("GET", "/status");
    if (status && status.value.value("ready", false)) {
      ready_ = true;
      return;
    }
    if (process_->wait(std::chrono::milliseconds(100))) return;  // it ended
  }
}

// Asks the driver to end with SIGTERM and waits at most five seconds for it.
WebDriver::~WebDriver() {
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(5));
}

// Each call uses a fresh easy handle. The JSON content type is sent even with no body, and a body
// is attached only when one is given.
DriverResult WebDriver::call(const std::string& method, const std::string& path,
                             const std::optional<json>& body) {
  DriverResult result;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string reply;
  const std::string text = body ? body->dump() : std::string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // NOPROXY '*' keeps any proxy set in the environment out of this loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The 60 second limit bounds every command, including asynchronous scripts that wait on the
  // page.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A transport failure gives curl's error text and leaves value null.
  if (code != CURLE_OK) {
    result.error = curl_easy_strerror(code);
    return result;
  }
  // Parses without throwing. Any reply that is not an object holding "value" becomes an error that
  // carries the raw text.
  const json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) {
    result.error = "not a WebDriver reply: " + reply;
    return result;
  }
  result.value = parsed["value"];
  // A non-200 status keeps the value but also sets error. A 404 whose value is {error: "no such
  // window", message: "x"} gives "no such window: x". An object without error gives "HTTP 404: ",
  // and a value that is not an object gives "HTTP 404".
  if (status != 200) {
    result.error = result.value.is_object()
                       ? result.value.value("error", std::string("HTTP ") + std::to_string(status)) +
                             ": " + result.value.value("message", std::string())
                       : "HTTP " + std::to_string(status);
  }
  return result;
}

// The browser binary is the program under test, started with args. On failure start_error_ holds
// the driver's error and id_ stays empty.
Session::Session(WebDriver& driver, const std::string& binary,
                 const std::vector<std::string>& args)
    : driver_(driver) {
  const json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  const auto r = driver_.call("POST", "/session", caps);
  if (!r) {
    start_error_ = r.error;
    return;
  }
  id_ = r.value["sessionId"].get<std::string>();
}

// Only a session that started is closed, so a failed start sends nothing.
Session::~Session() {
  if (!id_.empty()) close_window();
}

DriverResult Session::call(const std::string& method, const std::string& path,
                           const std::optional<json>& body) {
  return driver_.call(method, "/session/" + id_ + path, body);
}

DriverResult Session::script(const std::string& body, const json& args) {
  return post("/execute/sync", {{"script", body}, {"args", args}});
}

DriverResult Session::async_script(const std::string& body, const json& args) {
  return post("/execute/async", {{"script", body}, {"args", args}});
}

// Deletes the window, then deletes the session whatever the window result was. Clearing id_ keeps
// the destructor from closing again. The result is that of the window deletion.
DriverResult Session::close_window() {
  auto r = call("DELETE", "/window");
  driver_.call("DELETE", "/session/" + id_);
  id_.clear();
  return r;
}

}  // namespace zuvant::test
