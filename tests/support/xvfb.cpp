/*
 * Starts an Xvfb server and learns which display it took. start forks a child that execs Xvfb with
 * -displayfd set to the write end of a pipe, and the parent reads the other end until a line
 * arrives or 20 s pass. The returned Xvfb owns the child pid; its destructor sends SIGTERM and
 * reaps it. desktop_env builds the variables for a program on that display, with the user folders
 * under one home.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zuvant::test {

std::unique_ptr<Xvfb> Xvfb::start(std::string& why) {
  // Xvfb writes the number of the display it chose to this pipe once it accepts clients.
  int ready[2];
  if (::pipe(ready) != 0) {
    why = "pipe failed";
    return nullptr;
  }
  ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd = std::to_string(ready[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[32];
    const ssize_t got = ::read(ready[0], buf, sizeof buf);
    if (got <= 0) break;
    number.append(buf, static_cast<size_t>(got));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(ready[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 127 comes from the _exit after a failed execlp, which tells a missing Xvfb apart
    // from one that was slow or died otherwise.
    why = WIFEXITED(status) && WEXITSTATUS(status) == 127
              ? "Xvfb is not installed"
              : "Xvfb did not report a display within 20 s";
    return nullptr;
  }
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::map<std::string, std::optional<std::string>> desktop_env(const Xvfb& display,
                                                              const std::filesystem::path& home) {
  const auto run = home / "run";
  std::filesystem::create_directory(run);
  ::chmod(run.c_str(), 0700);
  return {{"DISPLAY", display.display()},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "share").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_RUNTIME_DIR", run.string()},
          {"ZUVANT_DOWNLOADS", (home / "dl").string()},
          {"NO_AT_BRIDGE", "1"}};
}

}  // namespace zuvant::test
