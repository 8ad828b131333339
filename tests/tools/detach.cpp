// Starts the program named by its arguments through start_detached, as the bridge starts the
// desktop program: with SIGPIPE ignored, a signal blocked and a stray descriptor open, none of
// which the child may inherit. Prints "started" or "failed".
#include <fcntl.h>
#include <signal.h>

#include <cstdio>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  if (::open("/dev/null", O_RDONLY) < 0) return 2;  // no O_CLOEXEC
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::puts(zuvant::start_detached(argv[1], args) ? "started" : "failed");
  return 0;
}
