// A harmless stand-in for a detached program: waits until the file "<report>.go" exists (at most
// 30 s), then describes how it was started into the file <report>:
//   pid=P sid=S fds=0:/dev/null,1:/dev/null,2:/dev/null sigpipe=default sigmask=empty
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string report = argv[1];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(report + ".go")) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 1;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The directory stream holds its own descriptor while listing, and it is skipped so the report
    // shows only descriptors the process was started with.
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(d)) continue;
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
    if (!fds.empty()) fds += ',';
    // A failed readlink leaves the target empty, giving an entry such as 5: with nothing after the
    // colon.
    fds += name + ":" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::closedir(d);
  // With a null new action, sigaction only reads the current SIGPIPE disposition.
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  sigset_t mask;
  // With a null new set, sigprocmask only reads the current mask.
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  const std::string text = "pid=" + std::to_string(::getpid()) +
                           " sid=" + std::to_string(::getsid(0)) + " fds=" + fds +
                           " sigpipe=" + (sa.sa_handler == SIG_DFL ? "default" : "changed") +
                           " sigmask=" + (sigismember(&mask, SIGUSR1) ? "usr1" : "empty");
  // Writing a .tmp file and then renaming it means a reader polling for the report never sees it
  // half written.
  std::ofstream(report + ".tmp") << text;
  std::filesystem::rename(report + ".tmp", report);
  return 0;
}
