#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zuvant {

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
