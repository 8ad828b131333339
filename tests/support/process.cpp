/*
 * Starts a program with fork and execve, with the test's own environment as changed by
 * `options.env`, and its standard input, output and error on three pipes. The parent then runs one
 * poll loop that feeds `input` without blocking and collects both outputs until both reach end of
 * file or the deadline passes, when the child is killed with SIGKILL. The exit code is filled in
 * only for a normal exit before the deadline.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zuvant::test {

RunResult run_program(const std::string& program, const RunOptions& options) {
  // A child that exits before reading its input must not take the test down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // O_CLOEXEC keeps the parent's pipe ends out of the executed program; dup2 clears that flag on
  // the copies made at descriptors 0, 1 and 2, so only those survive execve.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // The map keeps one value per name, and a later duplicate in environ overwrites an earlier one;
  // entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A nullopt value removes the variable, so {"CI", nullopt} runs the child without CI; any other
  // value adds or replaces it.
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  // `envp` and `argv` point into these strings, so the strings must outlive the execve call.
  // Building everything before fork leaves the child only dup2, chdir and execve to call.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.args;
  // With no args, argv[0] is the program path itself.
  if (args.empty()) args.push_back(program);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // ignored signals would stay ignored across exec
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A failed chdir and a failed execve both end with 127, which the caller cannot tell apart
    // from the program exiting with 127.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Closing the read end now makes the child's writes to standard output fail; the child has
  // SIGPIPE back at its default, so such a write kills it.
  if (options.output_closed) ::close(out[0]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  size_t written = 0;
  int in_fd = in[1];
  // With no input, standard input is closed at once so the child sees end of file, unless
  // `keep_input_open` holds it open until after the loop.
  if (options.input.empty()) {
    if (!options.keep_input_open) {
      ::close(in_fd);
      in_fd = -1;
    }
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // The loop waits for end of file on the pipes, not for the child's exit, so any process that
  // inherits them keeps it running until the deadline.
  bool out_open = !options.output_closed, err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores entries whose descriptor is -1, so the input slot is watched only while
    // unwritten input remains.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {written < options.input.size() ? in_fd : -1, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so that a closed pipe is read, returns 0 and marks its
      // stream finished.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(i == 0 ? out[0] : err[0], buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          (i == 0 ? out_open : err_open) = false;
        }
      }
    }
    // The nonblocking write may take only part of the rest; `written` advances by what was
    // accepted, and the next rounds send the remainder.
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n =
          ::write(in_fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write, such as EPIPE once the child has closed its input (SIGPIPE is ignored
      // here), stops the feeding for good.
      if (n < 0 || (written == options.input.size() && !options.keep_input_open)) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (!options.output_closed) ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Otherwise `exit_code` stays -1, both after a signal and after the time limit.
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace zuvant::test
