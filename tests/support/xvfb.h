// A virtual X display for tests of the real window.
#pragma once

#include <sys/types.h>

#include <memory>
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

}  // namespace zuvant::test
