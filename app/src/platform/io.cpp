/*
 * Wraps read, write and poll so that interrupted calls are retried or treated as a timeout, and
 * short reads and writes are carried on until done.
 */
#include "platform/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zuvant {

ssize_t read_some(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool read_exact(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t got = read_some(fd, buf, n);
    // Zero means the input ended before all n bytes came; the bytes read so far stay in buf.
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int wait_readable(int fd, int millis) {
  pollfd pfd{fd, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, millis);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  return ready > 0 ? 1 : 0;
}

}  // namespace zuvant
