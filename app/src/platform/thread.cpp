/*
 * Thin wrappers over POSIX threads: naming the current thread, running a function behind a
 * catch-all that reports escaped exceptions on standard error, running a function on a joined
 * thread with a chosen stack size, and ignoring SIGPIPE.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

namespace zuvant {

void name_this_thread(std::string_view name) {
  // Cut to 15 bytes, the most a thread name may hold beside its closing zero; a longer name would
  // make the call fail.
  const std::string text(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), text.c_str());
}

bool run_reporting_errors(std::string_view what, const std::function<void()>& fn) {
  const std::string name(what);
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Zuvant Downloader: unexpected error in %s: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Zuvant Downloader: unexpected error in %s\n", name.c_str());
  }
  return false;
}

bool run_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  const bool ok = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  const bool started = ok && ::pthread_create(
                                 &thread, &attr,
                                 [](void* f) -> void* {
                                   (*static_cast<const std::function<void()>*>(f))();
                                   return nullptr;
                                 },
                                 const_cast<std::function<void()>*>(&fn)) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace zuvant
