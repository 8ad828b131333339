// A small client of WebKitWebDriver (the W3C WebDriver protocol over HTTP on 127.0.0.1), enough
// to start the test program, run script in its page, and read and set its window.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.h"

namespace zuvant::test {

// The outcome of one command: the protocol's "value", or its error text.
struct DriverResult {
  nlohmann::json value;
  std::string error;  // empty on success
  explicit operator bool() const { return error.empty(); }
};

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port; `env` changes the environment that it and the
  // programs it starts get. `log` receives their output.
  WebDriver(const std::map<std::string, std::optional<std::string>>& env, const std::string& log);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  bool ready() const { return ready_; }
  // The driver's process, whose children are the programs it starts.
  pid_t pid() const { return process_->pid(); }

  DriverResult call(const std::string& method, const std::string& path,
                    const std::optional<nlohmann::json>& body = std::nullopt);

 private:
  int port_ = 0;
  std::unique_ptr<Child> process_;
  bool ready_ = false;
};

// One session: one start of the program under test.
class Session {
 public:
  Session(WebDriver& driver, const std::string& binary, const std::vector<std::string>& args);
  ~Session();
  const std::string& start_error() const { return start_error_; }

  DriverResult get(const std::string& path) { return call("GET", path); }
  DriverResult post(const std::string& path, const nlohmann::json& body) {
    return call("POST", path, body);
  }
  DriverResult call(const std::string& method, const std::string& path,
                    const std::optional<nlohmann::json>& body = std::nullopt);
  // Runs `body` as a function in the page; its return value is the result.
  DriverResult script(const std::string& body,
                      const nlohmann::json& args = nlohmann::json::array());
  // Runs `body` with a last argument `done`, whose one argument is the result.
  DriverResult async_script(const std::string& body,
                            const nlohmann::json& args = nlohmann::json::array());
  // Closes the window (and with it the program) and ends the session.
  DriverResult close_window();

 private:
  WebDriver& driver_;
  std::string id_;
  std::string start_error_;
};

}  // namespace zuvant::test
