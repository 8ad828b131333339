/*
 * Saves the process-wide default thread attributes on construction. on() swaps in a default stack
 * size too large to allocate, so later thread starts that use the defaults fail, and off() puts
 * the saved defaults back.
 */
#include "support/threads.h"

#include <stdexcept>

namespace zuvant::test {

ThreadStartsFail::ThreadStartsFail() {
  if (::pthread_getattr_default_np(&saved_) != 0) throw std::runtime_error("no default attributes");
}

ThreadStartsFail::~ThreadStartsFail() {
  off();
  ::pthread_attr_destroy(&saved_);
}

void ThreadStartsFail::on() {
  pthread_attr_t huge;
  ::pthread_attr_init(&huge);
  // 1 << 50 bytes is 1 PiB.
  const bool ok = ::pthread_attr_setstacksize(&huge, size_t{1} << 50) == 0 &&
                  ::pthread_setattr_default_np(&huge) == 0;
  ::pthread_attr_destroy(&huge);
  if (!ok) throw std::runtime_error("could not set the default stack size");
  on_ = true;
}

void ThreadStartsFail::off() {
  // The exchange restores the defaults only once, however often off() is called; the destructor
  // relies on this.
  if (on_.exchange(false)) ::pthread_setattr_default_np(&saved_);
}

}  // namespace zuvant::test
