#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "util/text.h"

extern char** environ;

namespace zuvant {

namespace {

std::string system_text(int err) {
  return std::generic_category().message(err);
}

struct ProcState {
  char state = 0;
  pid_t pgrp = 0;
};

// The state letter and the process group from /proc/<pid>/stat. The command name in brackets may
// hold any character, so the fields are read after its last ')'.
std::optional<ProcState> read_proc_state(pid_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcState st;
  st.state = (*text)[close + 2];
  // " S ppid pgrp "
  size_t pos = close + 3;
  for (int field = 0; field < 2; ++field) {
    while (pos < text->size() && (*text)[pos] == ' ') ++pos;
    const size_t end = text->find(' ', pos);
    if (end == std::string::npos) return std::nullopt;
    if (field == 1) {
      long v = 0;
      if (std::from_chars(text->data() + pos, text->data() + end, v).ec != std::errc{}) {
        return std::nullopt;
      }
      st.pgrp = static_cast<pid_t>(v);
    }
    pos = end;
  }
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

// The children that have not been reaped yet, by pid (which is also their group's id). A child is
// registered and reaped under the mutex, so a group id taken from the set can be signalled
// without the risk that it already names some other process's group.
struct Children {
  std::mutex mutex;
  std::set<pid_t> live;
};
Children& children() {
  static auto* c = new Children;  // never destroyed: threads may use it while the program ends
  return *c;
}
// Set under the registry's mutex, so that no child starts once stop_all_children has begun.
std::atomic<bool> g_stopping{false};

// A descriptor moved to 3 or above (close-on-exec), so that setting up the child's standard
// descriptors 0 to 2 cannot overwrite it.
bool lift(UniqueFd& fd) {
  if (!fd.valid() || fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = UniqueFd(moved);
  return true;
}

// In the child between fork and exec: only calls that are safe there. `from` becomes `to`,
// inherited by the program that follows.
void child_dup(int from, int to) {
  if (from == to) {
    ::fcntl(to, F_SETFD, 0);
  } else {
    ::dup2(from, to);
  }
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             Output output,
                                                             const std::string& mark) {
  UniqueFd out_read, out_write, err_read, err_write, status_read, status_write;
  // Close-on-exec, so that children started at the same time by other threads do not keep
  // these pipes open.
  const auto make_pipe = [](UniqueFd& r, UniqueFd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = UniqueFd(fds[0]);
    w = UniqueFd(fds[1]);
    return lift(r) && lift(w);
  };
  if (output == Output::Pipe) {
    if (!make_pipe(out_read, out_write)) return std::unexpected(system_text(errno));
    if (!make_pipe(err_read, err_write)) return std::unexpected(system_text(errno));
  }
  // Carries the error number of a failed exec back; closed by a successful one.
  if (!make_pipe(status_read, status_write)) return std::unexpected(system_text(errno));

  // Everything the child needs is made before the fork: after it, the child may not allocate.
  const std::string path = program.string();
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string mark_entry = mark;
  std::vector<char*> envp;
  const std::string_view mark_name = std::string_view(mark).substr(0, mark.find('=') + 1);
  for (char** e = environ; *e; ++e) {
    if (mark_name.size() > 1 && std::string_view(*e).starts_with(mark_name)) continue;
    envp.push_back(*e);
  }
  if (!mark_entry.empty()) envp.push_back(mark_entry.data());
  envp.push_back(nullptr);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  UniqueFd null_in_fd(null_in), null_out_fd(null_out);
  if (!lift(null_in_fd) || !lift(null_out_fd) || !null_in_fd.valid() || !null_out_fd.valid()) {
    return std::unexpected(system_text(errno));
  }
  const int stdin_fd = null_in_fd.get();
  const int stdout_fd = output == Output::Pipe ? out_write.get() : null_out_fd.get();
  const int stderr_fd = output == Output::Pipe ? err_write.get() : null_out_fd.get();
  const int status_fd = status_write.get();
  const pid_t parent = ::getpid();
  sigset_t no_signals, all_signals, old_mask;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);

  Children& registry = children();
  pid_t pid = -1;
  {
    std::lock_guard lock(registry.mutex);
    if (g_stopping) return std::unexpected(system_text(ECANCELED));
    // No handler of this program may run in the child before its signals are reset.
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &old_mask);
    pid = ::fork();
    if (pid == 0) {
      // The child: signals at their defaults, a group of its own, and death with the thread that
      // started it. If that thread is already gone, the parent's pid differs and the child ends.
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
      }
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      child_dup(stdin_fd, 0);
      child_dup(stdout_fd, 1);
      child_dup(stderr_fd, 2);
      ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      ::execve(path.c_str(), argv.data(), envp.data());
      const int err = errno;
      [[maybe_unused]] const ssize_t n = ::write(status_fd, &err, sizeof err);
      ::_exit(127);
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0) return std::unexpected(system_text(fork_errno));
    registry.live.insert(pid);
  }
  status_write.reset();
  out_write.reset();
  err_write.reset();
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ChildProcess child(pid, std::move(out_read), std::move(err_read));
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    (void)child.wait();
    return std::unexpected(system_text(exec_errno));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    stop_group(std::chrono::seconds(1));
    (void)wait();
  }
}

bool ChildProcess::has_exited() const {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid_;
    }
    if (errno != EINTR) return true;
  }
}

void ChildProcess::stop_group(std::chrono::milliseconds grace) {
  // While the child is not reaped its pid, which is the group's id, cannot be given to another
  // process, so signalling the group can only reach the child and its descendants.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_exited() && !process_group_alive(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  // Killed processes take a moment to go; wait for that, within bounds.
  const auto killed_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (process_group_alive(pid_) && std::chrono::steady_clock::now() < killed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<int, std::string> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return std::unexpected(system_text(ECHILD));
  // Waits for the end without reaping, then reaps under the registry's lock (see Children).
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(system_text(errno));
  }
  int status = 0;
  {
    Children& registry = children();
    std::lock_guard lock(registry.mutex);
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      return std::unexpected(system_text(r < 0 ? errno : ECHILD));
    }
    registry.live.erase(pid_);
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

void stop_all_children(std::chrono::milliseconds grace) {
  Children& registry = children();
  // Held throughout: no child is started or reaped meanwhile, so every group id in the set stays
  // this program's.
  std::lock_guard lock(registry.mutex);
  g_stopping = true;
  const auto any_alive = [&] {
    for (pid_t g : registry.live) {
      if (process_group_alive(g)) return true;
    }
    return false;
  };
  for (pid_t g : registry.live) ::kill(-g, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (any_alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t g : registry.live) ::kill(-g, SIGKILL);
  const auto killed_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (any_alive() && std::chrono::steady_clock::now() < killed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool children_stopping() {
  return g_stopping.load();
}

namespace {

// Through syscall(): the C library's own declarations of these lack C linkage in C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
void signal_pidfd(int fd, int sig) {
  ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
}

// The processes whose environment holds the entry `mark`, each as a descriptor that keeps naming
// that one process even after it ends and its pid is given to another.
std::vector<UniqueFd> marked_processes(const std::string& mark) {
  std::vector<UniqueFd> found;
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
    const auto environment = read_file("/proc/" + std::to_string(*pid) + "/environ");
    if (!environment) continue;
    if (('\0' + *environment).find(needle) != std::string::npos) found.push_back(std::move(fd));
  }
  ::closedir(dir);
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

bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SpawnSetup s;
  if (!s.ok) return false;
  // Signals that the caller ignores (SIGPIPE in bridge mode) stay ignored across exec unless
  // they are reset here; the child starts with default handling and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (::posix_spawnattr_setflags(&s.attr, flags) != 0 ||
      ::posix_spawnattr_setsigdefault(&s.attr, &all) != 0 ||
      ::posix_spawnattr_setsigmask(&s.attr, &none) != 0) {
    return false;
  }
  if (::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(&s.actions, 1, 2) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3) != 0) {
    return false;
  }
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(program.string());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ) == 0;
}

}  // namespace zuvant
