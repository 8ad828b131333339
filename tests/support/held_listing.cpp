#include "support/held_listing.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zuvant::test {
namespace {

struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  std::string folder;  // empty: nothing held
  int entered = 0;
};

Hold& hold() {
  static Hold h;
  return h;
}

}  // namespace

HeldListing::HeldListing(const std::filesystem::path& folder) {
  std::lock_guard lock(hold().mutex);
  if (!hold().folder.empty()) throw std::logic_error("one held listing at a time");
  hold().folder = folder.string();
  hold().entered = 0;
}

HeldListing::~HeldListing() {
  let_go();
}

bool HeldListing::wait_entered(std::chrono::milliseconds limit) {
  std::unique_lock lock(hold().mutex);
  return hold().changed.wait_for(lock, limit, [] { return hold().entered > 0; });
}

void HeldListing::let_go() {
  {
    std::lock_guard lock(hold().mutex);
    hold().folder.clear();
  }
  hold().changed.notify_all();
}

}  // namespace zuvant::test

namespace {

// Waits while the listing of `name` is held.
void wait_while_held(const std::string& name) {
  auto& h = zuvant::test::hold();
  std::unique_lock lock(h.mutex);
  if (!h.folder.empty() && h.folder == name) {
    ++h.entered;
    h.changed.notify_all();
    h.changed.wait_for(lock, std::chrono::seconds(30), [&] { return h.folder.empty(); });
  }
}

}  // namespace

// The test program's own opendir, in front of the C library's: it waits while the folder is held.
extern "C" DIR* opendir(const char* name) {
  using Open = DIR* (*)(const char*);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "opendir"));
  wait_while_held(name);
  return real(name);
}

// The same for a folder listed through a descriptor: the folder is the one it names.
extern "C" DIR* fdopendir(int fd) {
  using Open = DIR* (*)(int);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "fdopendir"));
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), name, sizeof name - 1);
  if (n > 0) wait_while_held(std::string(name, static_cast<size_t>(n)));
  return real(fd);
}
