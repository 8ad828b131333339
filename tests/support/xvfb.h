// A virtual X display for tests of the real window.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zuvant::test {

class Xvfb {
 public:
  // Starts Xvfb on a free display; nothing, with the reason in `why`, when it cannot start.
  static std::unique_ptr<Xvfb> start(std::string& why);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":<number>"

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// The environment of the real program on `display`, with the user's folders (home, data,
// configuration, cache, a private runtime folder, downloads) inside `home`, which must exist.
std::map<std::string, std::optional<std::string>> desktop_env(const Xvfb& display,
                                                              const std::filesystem::path& home);

}  // namespace zuvant::test
