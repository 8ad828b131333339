// The one error of the platform layer: the error number of a failed system call. Its text is made
// only where it is shown or stored.
#pragma once

#include <string.h>

#include <cerrno>
#include <string>

namespace zuvant {

struct SystemError {
  int code = 0;

  // The system's text for the error ("No such file or directory"; "Unknown error 1234" for a
  // number it does not know). Safe on any thread, unlike strerror.
  std::string text() const {
    char buffer[256];
    // The GNU form: the text is either written into the buffer or a constant of the C library.
    return ::strerror_r(code, buffer, sizeof buffer);
  }

  bool operator==(const SystemError&) const = default;
};

// The error of the last failed system call on this thread.
inline SystemError last_system_error() {
  return SystemError{errno};
}

}  // namespace zuvant
