/*
 * Runs a test program in a forked child whose environment is the test's own with the requested
 * changes. Its standard output comes back through a pipe that read_line drains into a line buffer.
 * wait polls waitpid and remembers the status once the child is reaped. After reaping, signal does
 * nothing and the destructor only closes the pipe; before it, the destructor kills and reaps the
 * child.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zuvant::test {

Child::Child(const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env,
             const std::string& cwd, const std::string& out_file) {
  // A map, so a variable named twice keeps its last value and the list passed to execve is sorted
  // by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    // Entries without '=' are skipped.
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Everything the child needs is prepared before fork, so the child makes only system calls
  // before execve; argv points into these copies, which live until the constructor returns.
  std::vector<std::string> arg_copy = args;
  for (auto& s : arg_copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the new program; dup2 clears the flag on the copy made
  // as descriptor 1.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Without out_file standard output goes to the pipe and standard error stays the test's.
    if (out_file.empty()) {
      ::dup2(out[1], 1);
    } else {
      const int log = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    // A failed chdir or execve ends the child with 127, which wait() reports as its exit code.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  out_ = out[0];
}

Child::~Child() {
  // An unreaped child is killed and reaped so it does not outlive the test as a zombie.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  ::close(out_);
}

// A line already buffered is returned without polling; otherwise each poll gets only the time left
// until the deadline. Bytes after the last newline stay buffered and are never returned when
// output ends.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the remaining time recomputed.
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(out_, buf, sizeof buf);
    // Zero bytes read means every writer closed the pipe; a failed read just loops.
    if (got == 0) return std::nullopt;
    if (got > 0) buffer_.append(buf, static_cast<size_t>(got));
  }
}

void Child::signal(int sig) {
  // Skipped after reaping so the signal cannot reach a later process given the same pid.
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polled every 10 ms with WNOHANG; once reaped, later calls return the saved status at once.
  while (!reaped_) {
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal gives -1.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace zuvant::test
