#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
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

std::expected<ChildProcess, std::string> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             Output output) {
  UniqueFd out_read, out_write, err_read, err_write;
  if (output == Output::Pipe) {
    int out[2], err[2];
    // Close-on-exec, so that children started at the same time by other threads do not keep
    // these pipes open.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    out_read = UniqueFd(out[0]);
    out_write = UniqueFd(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    err_read = UniqueFd(err[0]);
    err_write = UniqueFd(err[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // A group of its own; signals at their defaults and none blocked, whatever this process does
  // with them.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string path = program.string();
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(system_text(rc));
  return ChildProcess(pid, std::move(out_read), std::move(err_read));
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
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(system_text(r < 0 ? errno : ECHILD));
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

bool process_group_alive(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  bool alive = false;
  while (const dirent* entry = ::readdir(dir)) {
    const auto number = parse_decimal(entry->d_name);
    if (!number || *number == 0 || *number > static_cast<uint64_t>(INT32_MAX)) continue;
    const auto pid = static_cast<pid_t>(*number);
    const auto st = read_proc_state(pid);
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
