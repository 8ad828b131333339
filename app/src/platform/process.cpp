#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/io.h"
#include "util/text.h"

extern char** environ;

namespace zuvant {

namespace {

struct ProcState {
  char state = 0;
  pid_t pgrp = 0;
  uint64_t flags = 0;  // the kernel's flags of the process (kExiting, kKernelThread)
  // Where the process's environment lies in its memory; both 0 while it has no memory, or one
  // whose environment is not set up yet. Missing on kernels that do not show them.
  std::optional<uint64_t> env_start;
  std::optional<uint64_t> env_end;
};

// Bits of the flags field of /proc/<pid>/stat, the kernel's own: the process is ending
// (PF_EXITING); a kernel thread (PF_KTHREAD).
constexpr uint64_t kExiting = 0x4;
constexpr uint64_t kKernelThread = 0x200000;

// The fields of /proc/<pid>/stat from the state on. The command name in brackets before them may
// hold any character, so they are read after its last ')'.
std::optional<ProcState> read_proc_state(pid_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  const std::string_view rest = std::string_view(*text).substr(close + 1);
  for (size_t pos = 0; pos < rest.size();) {
    const size_t end = std::min(rest.find_first_of(" \n", pos), rest.size());
    if (end > pos) fields.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  const auto number = [&](size_t index) -> std::optional<uint64_t> {
    if (index >= fields.size()) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] =
        std::from_chars(fields[index].data(), fields[index].data() + fields[index].size(), v);
    if (ec != std::errc{} || end != fields[index].data() + fields[index].size()) {
      return std::nullopt;
    }
    return v;
  };
  // proc(5) counts the state as field 3: field n is fields[n - 3].
  if (fields.empty() || fields[0].size() != 1) return std::nullopt;
  const auto pgrp = number(2);
  if (!pgrp) return std::nullopt;
  ProcState st;
  st.state = fields[0][0];
  st.pgrp = static_cast<pid_t>(*pgrp);
  st.flags = number(6).value_or(0);
  st.env_start = number(47);
  st.env_end = number(48);
  return st;
}

bool is_live_state(char state) {
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// A descriptor moved to 3 or above (close-on-exec), so that setting up the child's standard
// descriptors 0 to 2 cannot overwrite it.
bool lift(UniqueFd& fd) {
  if (!fd.valid() || fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = UniqueFd(moved);
  return true;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are close-on-exec, so that children started at the same time by other
// threads do not keep it open.
std::expected<Pipe, SystemError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_system_error());
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!lift(pipe.read) || !lift(pipe.write)) return std::unexpected(last_system_error());
  return pipe;
}

std::expected<UniqueFd, SystemError> open_null(int flags) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.valid() || !lift(fd)) return std::unexpected(last_system_error());
  return fd;
}

// The descriptors around one child: /dev/null for its input (and its output when that is
// discarded), the pipes of its output, and the pipe that carries the error number of a failed
// exec back (a successful exec closes it).
struct ChildDescriptors {
  UniqueFd null_in;
  UniqueFd null_out;
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  Pipe status;

  int stdin_fd() const { return null_in.get(); }
  int stdout_fd() const { return out ? out->write.get() : null_out.get(); }
  int stderr_fd() const { return err ? err->write.get() : null_out.get(); }

  // Once the child runs, only it keeps the write ends: the reads then end with it.
  void close_child_ends() {
    status.write.reset();
    if (out) out->write.reset();
    if (err) err->write.reset();
  }
};

std::expected<ChildDescriptors, SystemError> child_descriptors(ChildProcess::Output output) {
  ChildDescriptors fds;
  if (output == ChildProcess::Output::Pipe) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    fds.out = std::move(*out);
    fds.err = std::move(*err);
  }
  auto status = make_pipe();
  if (!status) return std::unexpected(status.error());
  fds.status = std::move(*status);
  auto null_in = open_null(O_RDONLY);
  if (!null_in) return std::unexpected(null_in.error());
  auto null_out = open_null(O_WRONLY);
  if (!null_out) return std::unexpected(null_out.error());
  fds.null_in = std::move(*null_in);
  fds.null_out = std::move(*null_out);
  return fds;
}

// The program's path, argument vector and environment for execve, all made before the fork:
// after it, the child may not allocate. The environment is this process's own, with the entry
// `mark` ("NAME=value") in place of any of that name. Neither copied nor moved, as the vectors
// point into the texts.
class ExecImage {
 public:
  ExecImage(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::string& mark)
      : path_(program.string()), args_(args), mark_(mark) {
    argv_.push_back(path_.data());
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    const std::string_view mark_name = std::string_view(mark_).substr(0, mark_.find('=') + 1);
    for (char** e = environ; *e; ++e) {
      if (mark_name.size() > 1 && std::string_view(*e).starts_with(mark_name)) continue;
      envp_.push_back(*e);
    }
    if (!mark_.empty()) envp_.push_back(mark_.data());
    envp_.push_back(nullptr);
  }
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  const char* path() const { return path_.c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::string path_;
  std::vector<std::string> args_;
  std::string mark_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Each child has a watcher: a process forked from the program that never runs another program.
// The watcher starts the child, so that the child's pid, which is also its group's id, stays
// reserved until the watcher reaps it: the group can be signalled without the risk of reaching
// another. It tells the program the child's pid and, once the child has ended, its exit code, and
// reaps it when the program is done with it. When the program ends, however it ends (or the
// thread that started the child ends), the watcher kills the child's whole group: whatever the
// child started, at any depth, unless it left the group. Between the fork and its end the watcher
// makes only calls that are safe in a child of a program with threads.
//
// The program and the watcher talk over a socket pair of packets: the watcher sends the child's
// pid and later its exit code (an int each); the program sends one byte once it has taken the
// exit code, and its end of the socket closes when it ends.
constexpr char kRelease = 'r';

// The descriptors in the watcher, set up before the child is started: 0 to 2 are the child's
// standard descriptors, kWatcherSocket the watcher's end of the socket pair, kWatcherStatus the
// pipe that carries the error number of a failed start back (close-on-exec, so a successful exec
// closes it); all others are closed.
constexpr int kWatcherSocket = 3;
constexpr int kWatcherStatus = 4;

// Reports the error number `err` through the status pipe, `status` (kWatcherStatus once the
// descriptors are in their places).
void report_error(int err, int status = kWatcherStatus) {
  [[maybe_unused]] const ssize_t n = ::write(status, &err, sizeof err);
}

// The child's side of the watcher's fork: signals at their defaults, a group of its own, death
// with the watcher (if the watcher is already gone, the parent's pid differs and the child ends),
// then the program. A failed exec reports its error number through the status pipe.
[[noreturn]] void become_program(const ExecImage& image, pid_t watcher) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != watcher) ::_exit(127);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  ::execve(image.path(), image.argv(), image.envp());
  report_error(errno);
  ::_exit(127);
}

// Moves the descriptors that the watcher keeps to their places (see kWatcherSocket) and closes
// every other one, so that the watcher holds none of the program's other pipes open. On failure
// `status` is where the status pipe is.
bool arrange_watcher_descriptors(const ChildDescriptors& fds, int socket, int& status) {
  status = fds.status.write.get();
  if (::dup2(fds.stdin_fd(), 0) < 0 || ::dup2(fds.stdout_fd(), 1) < 0 ||
      ::dup2(fds.stderr_fd(), 2) < 0) {
    return false;
  }
  // Above the places first, so that neither move overwrites the other.
  constexpr int kAbove = kWatcherStatus + 1;
  const int moved_status = ::fcntl(status, F_DUPFD, kAbove);
  if (moved_status < 0) return false;
  status = moved_status;
  const int moved_socket = ::fcntl(socket, F_DUPFD, kAbove);
  if (moved_socket < 0 || ::dup3(moved_socket, kWatcherSocket, O_CLOEXEC) < 0 ||
      ::dup3(moved_status, kWatcherStatus, O_CLOEXEC) < 0) {
    return false;
  }
  status = kWatcherStatus;
  if (::close_range(kAbove, ~0U, 0) != 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    for (rlim_t fd = kAbove; fd < limit.rlim_cur; ++fd) ::close(static_cast<int>(fd));
  }
  return true;
}

// How an ended child ended, as the watcher reports it: its exit code (0 to 255), or the negated
// number of the signal that ended it.
int end_report(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

// Kills the child's whole group, reaps the child and ends the watcher.
[[noreturn]] void kill_group_and_end(pid_t child) {
  ::kill(-child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// The watcher, from its fork to its end (see above). `program` is the program's pid.
[[noreturn]] void run_watcher(const ExecImage& image, const ChildDescriptors& fds, int socket,
                              pid_t program) {
  // All signals are blocked (see fork_registered): those it waits for come through a descriptor.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != program) ::_exit(0);
  ::prctl(PR_SET_NAME, "zuvant watcher");
  if (int status = -1; !arrange_watcher_descriptors(fds, socket, status)) {
    report_error(errno, status);
    ::_exit(127);
  }
  // A program that ignores SIGCHLD would have its children reaped at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  const int signals = ::signalfd(-1, &waited, SFD_CLOEXEC);
  if (signals < 0) {
    report_error(errno);
    ::_exit(127);
  }
  const pid_t watcher = ::getpid();
  const pid_t child = ::_Fork();
  if (child == 0) become_program(image, watcher);
  if (child < 0) {
    report_error(errno);
    ::_exit(127);
  }
  ::setpgid(child, child);
  // Only the child keeps its standard descriptors and the status pipe.
  ::close(kWatcherStatus);
  ::close(0);
  ::close(1);
  ::close(2);
  if (::send(kWatcherSocket, &child, sizeof child, MSG_NOSIGNAL) != sizeof child) {
    kill_group_and_end(child);
  }
  bool reported = false;
  for (;;) {
    pollfd polled[2] = {{kWatcherSocket, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) continue;
    if (polled[1].revents != 0) {
      signalfd_siginfo got[8];
      const ssize_t n = ::read(signals, got, sizeof got);
      for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof got[0]); ++i) {
        // The thread that started the child ended (or someone asks the watcher to end): the
        // child's group goes, and the watcher waits for the program to take the exit code.
        if (got[i].ssi_signo == SIGTERM) ::kill(-child, SIGKILL);
      }
      siginfo_t info{};
      if (!reported &&
          ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child) {
        const int code = end_report(info);
        if (::send(kWatcherSocket, &code, sizeof code, MSG_NOSIGNAL) != sizeof code) {
          kill_group_and_end(child);
        }
        reported = true;
      }
    }
    if (polled[0].revents != 0) {
      char byte = 0;
      const ssize_t n = ::recv(kWatcherSocket, &byte, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1 && byte == kRelease) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      // The program has ended.
      kill_group_and_end(child);
    }
  }
}

// A started child as the program holds it.
struct Started {
  pid_t child;
  pid_t watcher;
  UniqueFd socket;
};

// Waits for the watcher `watcher` to end and reaps it.
void reap_watcher(pid_t watcher) {
  while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Forks the watcher, which starts the child; the caller holds the registry's lock, so that no
// child starts once stop_all has begun, and registers the child under it. All signals stay
// blocked across the fork, so that no handler of this program runs in the watcher or in the child
// before its signals are reset. Nothing when the watcher could not start the child (its error
// then is in the status pipe).
std::expected<std::optional<Started>, SystemError> fork_watcher(const ExecImage& image,
                                                                const ChildDescriptors& fds) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(last_system_error());
  }
  UniqueFd program_end(pair[0]), watcher_end(pair[1]);
  if (!lift(program_end) || !lift(watcher_end)) return std::unexpected(last_system_error());
  const pid_t program = ::getpid();
  sigset_t all_signals, old_mask;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &old_mask);
  const pid_t watcher = ::fork();
  if (watcher == 0) run_watcher(image, fds, watcher_end.get(), program);
  const SystemError fork_error = last_system_error();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (watcher < 0) return std::unexpected(fork_error);
  watcher_end.reset();
  pid_t child = 0;
  ssize_t n;
  do {
    n = ::recv(program_end.get(), &child, sizeof child, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child)) {
    reap_watcher(watcher);
    return std::optional<Started>();
  }
  return Started{child, watcher, std::move(program_end)};
}

// Waits for the exec: nothing once the program runs (the status pipe closed), else the error
// that the watcher or the child reported.
std::optional<SystemError> exec_error(const UniqueFd& status_read) {
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) return SystemError{exec_errno};
  return std::nullopt;
}

}  // namespace

std::expected<ChildProcess, SystemError> ChildProcess::start(
    std::shared_ptr<ChildRegistry> registry, const std::filesystem::path& program,
    const std::vector<std::string>& args, Output output, const std::string& mark) {
  auto fds = child_descriptors(output);
  if (!fds) return std::unexpected(fds.error());
  const ExecImage image(program, args, mark);
  std::expected<std::optional<Started>, SystemError> started;
  {
    std::lock_guard lock(registry->mutex_);
    if (registry->stopping_) return std::unexpected(SystemError{ECANCELED});
    started = fork_watcher(image, *fds);
    if (started && *started) registry->live_.insert((*started)->child);
  }
  if (!started) return std::unexpected(started.error());
  fds->close_child_ends();
  if (!*started) {
    // The watcher could not start the child; it said why, unless it could not even do that.
    return std::unexpected(exec_error(fds->status.read).value_or(SystemError{ECHILD}));
  }
  ChildProcess child(std::move(registry), (*started)->child, (*started)->watcher,
                     std::move((*started)->socket),
                     fds->out ? std::move(fds->out->read) : UniqueFd(),
                     fds->err ? std::move(fds->err->read) : UniqueFd());
  if (const auto failed = exec_error(fds->status.read)) {
    (void)child.wait();
    return std::unexpected(*failed);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : registry_(std::move(other.registry_)),
      pid_(std::exchange(other.pid_, -1)),
      watcher_(std::exchange(other.watcher_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      watcher_gone_(std::exchange(other.watcher_gone_, false)),
      code_(std::exchange(other.code_, std::nullopt)),
      signal_(std::exchange(other.signal_, std::nullopt)),
      socket_(std::move(other.socket_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    stop_group(std::chrono::seconds(1));
    (void)wait();
  }
}

void ChildProcess::take_report(bool block) const {
  if (code_) return;
  if (!block) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
  }
  int code = 0;
  ssize_t n;
  do {
    n = ::recv(socket_.get(), &code, sizeof code, 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    if (code < 0) signal_ = -code;
    code_ = code < 0 ? 128 - code : code;
    return;
  }
  // The watcher is gone (killed from outside): the child died with it, and its group id is no
  // longer reserved, so it is signalled no more.
  watcher_gone_ = true;
  signal_ = SIGKILL;
  code_ = 128 + SIGKILL;
}

bool ChildProcess::has_exited() const {
  if (pid_ <= 0 || reaped_) return true;
  take_report(false);
  return code_.has_value();
}

void ChildProcess::stop_group(std::chrono::milliseconds grace) {
  // Until the child is reaped its pid, which is the group's id, cannot be given to another
  // process, so signalling the group can only reach the child and its descendants.
  if (pid_ <= 0 || reaped_ || watcher_gone_) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_exited() && !process_group_alive(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (watcher_gone_) return;
  ::kill(-pid_, SIGKILL);
  // Killed processes take a moment to go; wait for that, within bounds.
  const auto killed_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (process_group_alive(pid_) && std::chrono::steady_clock::now() < killed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<int, SystemError> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return std::unexpected(SystemError{ECHILD});
  // Waits for the exit code, then lets the watcher reap the child and reaps the watcher, under
  // the registry's lock (see ChildRegistry).
  take_report(true);
  {
    std::lock_guard lock(registry_->mutex_);
    if (!watcher_gone_) {
      [[maybe_unused]] const ssize_t n = ::send(socket_.get(), &kRelease, 1, MSG_NOSIGNAL);
    }
    reap_watcher(watcher_);
    registry_->live_.erase(pid_);
  }
  socket_.reset();
  reaped_ = true;
  return *code_;
}

void ChildRegistry::stop_all(std::chrono::milliseconds grace) {
  // Held throughout: no child is started or reaped meanwhile, so every group id in the set stays
  // this program's.
  std::lock_guard lock(mutex_);
  stopping_ = true;
  const auto any_alive = [&] {
    for (pid_t g : live_) {
      if (process_group_alive(g)) return true;
    }
    return false;
  };
  for (pid_t g : live_) ::kill(-g, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (any_alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t g : live_) ::kill(-g, SIGKILL);
  const auto killed_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (any_alive() && std::chrono::steady_clock::now() < killed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// Through syscall(): the C library's own declarations of these lack C linkage in C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
void signal_pidfd(int fd, int sig) {
  ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
}

// What one look at a process's environment found.
enum class MarkLook { Marked, Unmarked, Unsettled };

// Whether process `pid` has `needle` ("\0NAME=value\0") in its environment. An empty read is
// no answer yet for a process that lives: in the middle of an exec, a process has for an instant
// a memory whose environment is not set up yet (its env_end is 0, then for the moment its
// pointers are laid out env_start equals env_end), and a read opened just before an exec reads the
// old memory after it has gone; all read as empty. Such a process is Unsettled, to be looked at
// again. Empty is final for a process that has ended or is ending, for a kernel thread, and for a
// process whose environment is really empty: one seen empty twice at the same place. `empty_at`
// holds where the last look found an empty environment of this process.
MarkLook look_for_mark(pid_t pid, const std::string& needle, std::optional<uint64_t>& empty_at) {
  const auto environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environment) return MarkLook::Unmarked;  // ended, or not this user's to read
  if (!environment->empty()) {
    return ('\0' + *environment).find(needle) != std::string::npos ? MarkLook::Marked
                                                                    : MarkLook::Unmarked;
  }
  const auto st = read_proc_state(pid);
  if (!st || !is_live_state(st->state) || (st->flags & (kExiting | kKernelThread)) != 0 ||
      !st->env_start || !st->env_end) {
    return MarkLook::Unmarked;
  }
  if (*st->env_end != 0 && *st->env_start == *st->env_end) {
    // Each exec lays the environment out at a new place: the same place twice is no exec.
    if (empty_at == *st->env_start) return MarkLook::Unmarked;
    empty_at = *st->env_start;
  }
  return MarkLook::Unsettled;
}

// How long one scan looks again at processes caught in the middle of an exec: an exec takes
// moments, also on a busy machine.
constexpr auto kSettleLimit = std::chrono::seconds(2);

// The processes whose environment holds the entry `mark`, each as a descriptor that keeps naming
// that one process even after it ends and its pid is given to another.
std::vector<UniqueFd> marked_processes(const std::string& mark) {
  std::vector<UniqueFd> found;
  // A process to look at again: its pid, its descriptor, and where its environment was last seen
  // empty.
  struct Unsettled {
    pid_t pid;
    UniqueFd fd;
    std::optional<uint64_t> empty_at;
  };
  std::vector<Unsettled> unsettled;
  const std::string needle = std::string(1, '\0') + mark + '\0';
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = pid_from_text(entry->d_name);
    if (!pid || *pid == self) continue;
    // Opened before the environment is read: if the process ends in between, the descriptor
    // names an ended process, and signalling it does nothing.
    UniqueFd fd(open_pidfd(*pid));
    if (!fd.valid()) continue;
    std::optional<uint64_t> empty_at;
    switch (look_for_mark(*pid, needle, empty_at)) {
      case MarkLook::Marked:
        found.push_back(std::move(fd));
        break;
      case MarkLook::Unsettled:
        unsettled.push_back({*pid, std::move(fd), empty_at});
        break;
      case MarkLook::Unmarked:
        break;
    }
  }
  ::closedir(dir);
  // A process caught in an exec is looked at again until its environment can be read. One that
  // stays unreadable past the limit is left alone: it is not known to be marked.
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (!unsettled.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::erase_if(unsettled, [&](Unsettled& process) {
      const MarkLook look = look_for_mark(process.pid, needle, process.empty_at);
      if (look == MarkLook::Marked) found.push_back(std::move(process.fd));
      return look != MarkLook::Unsettled;
    });
  }
  return found;
}

// Waits until every process of `fds` has ended or the deadline has passed; true when all ended.
bool wait_ended(const std::vector<UniqueFd>& fds, std::chrono::steady_clock::time_point deadline) {
  for (const auto& fd : fds) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (n > 0) break;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  return true;
}

}  // namespace

bool stop_marked_processes(const std::string& mark, std::chrono::milliseconds grace) {
  if (mark.empty()) return true;
  // A marked process may start another while it is being stopped: look again, a few times.
  for (int round = 0; round < 5; ++round) {
    const auto found = marked_processes(mark);
    if (found.empty()) return true;
    for (const auto& fd : found) signal_pidfd(fd.get(), SIGTERM);
    if (wait_ended(found, std::chrono::steady_clock::now() + grace)) continue;
    for (const auto& fd : found) signal_pidfd(fd.get(), SIGKILL);
    if (!wait_ended(found, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
      return false;
    }
  }
  return marked_processes(mark).empty();
}

bool process_group_alive(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  bool alive = false;
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = pid_from_text(entry->d_name);
    if (!pid) continue;
    const auto st = read_proc_state(*pid);
    if (st && st->pgrp == pgid && is_live_state(st->state)) {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

pid_t current_pid() {
  return ::getpid();
}

std::optional<pid_t> pid_from_text(std::string_view text) {
  const auto number = parse_decimal(text);
  if (!number || *number == 0 || *number > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*number);
}

bool process_alive(pid_t pid) {
  const auto st = read_proc_state(pid);
  return st && is_live_state(st->state);
}

bool runs_this_program(pid_t pid) {
  struct stat own {};
  struct stat other {};
  if (::stat("/proc/self/exe", &own) != 0) return false;
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) != 0) return false;
  return own.st_dev == other.st_dev && own.st_ino == other.st_ino && process_alive(pid);
}

namespace {

// The attributes and file actions of one spawn, released whatever happens.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool ok = false;

  SpawnSetup() {
    if (::posix_spawnattr_init(&attr) != 0) return;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
      ::posix_spawnattr_destroy(&attr);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

namespace {

// Starts `program` detached (see start_detached); with a `channel` (not -1), that descriptor is
// the child's kStartChannelFd. The child's pid.
std::expected<pid_t, SystemError> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 int channel) {
  SpawnSetup s;
  if (!s.ok) return std::unexpected(SystemError{ENOMEM});
  // Signals that the caller ignores (SIGPIPE in bridge mode) stay ignored across exec unless
  // they are reset here; the child starts with default handling and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  int e = ::posix_spawnattr_setflags(&s.attr, flags);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&s.attr, &all);
  if (e == 0) e = ::posix_spawnattr_setsigmask(&s.attr, &none);
  if (e == 0) e = ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  // dup2 to another number clears close-on-exec on the copy (the channel is kept above it).
  if (e == 0 && channel >= 0) {
    e = ::posix_spawn_file_actions_adddup2(&s.actions, channel, kStartChannelFd);
  }
  if (e == 0) {
    e = ::posix_spawn_file_actions_addclosefrom_np(
        &s.actions, channel >= 0 ? kStartChannelFd + 1 : kStartChannelFd);
  }
  if (e != 0) return std::unexpected(SystemError{e});
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(program.string());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  e = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (e != 0) return std::unexpected(SystemError{e});
  return pid;
}

}  // namespace

bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return spawn_detached(program, args, -1).has_value();
}

std::expected<ChannelStart, SystemError> start_detached_with_channel(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(last_system_error());
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // Above the child's place, so that the dup2 makes a copy that is kept across exec.
  if (theirs.get() <= kStartChannelFd) {
    const int moved = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kStartChannelFd + 1);
    if (moved < 0) return std::unexpected(last_system_error());
    theirs = UniqueFd(moved);
  }
  auto pid = spawn_detached(program, args, theirs.get());
  if (!pid) return std::unexpected(pid.error());
  return ChannelStart{*pid, std::move(ours)};
}

UniqueFd take_start_channel() {
  struct stat st {};
  if (::fstat(kStartChannelFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return UniqueFd();
  ::fcntl(kStartChannelFd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(kStartChannelFd);
}

bool send_line(int fd, std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds limit, size_t max) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() >= max) return std::nullopt;
    line.push_back(c);
  }
}

bool end_started_child(pid_t pid, std::chrono::milliseconds limit) {
  ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<CapturedRun, SystemError> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit,
                                                     size_t max_bytes) {
  // A short check of its own, ended by its time limit: no owner's registry stops it.
  auto child = ChildProcess::start(std::make_shared<ChildRegistry>(), program, args,
                                   ChildProcess::Output::Pipe);
  if (!child) return std::unexpected(child.error());
  UniqueFd fds[2] = {child->take_stdout(), child->take_stderr()};
  CapturedRun run;
  std::string* texts[2] = {&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fds[0].valid() || fds[1].valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd polled[2] = {{fds[0].get(), POLLIN, 0}, {fds[1].get(), POLLIN, 0}};
    const int ready = ::poll(polled, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return std::unexpected(last_system_error());
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (polled[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read_some(fds[i].get(), buf, sizeof buf);
      if (n <= 0) {
        fds[i].reset();
        continue;
      }
      // What goes beyond the bound is read and dropped, so that the child is never held up.
      const size_t room = max_bytes - std::min(max_bytes, texts[i]->size());
      texts[i]->append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }
  if (run.timed_out) child->stop_group(std::chrono::milliseconds(0));
  auto code = child->wait();
  if (!code) return std::unexpected(code.error());
  if (!child->end_signal()) run.exit_code = *code;
  return run;
}

}  // namespace zuvant
