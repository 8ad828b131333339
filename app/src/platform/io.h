// Reading and writing open descriptors: pipes, standard input and output, files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace zuvant {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

// Reads once, repeating an interrupted read: the bytes read, 0 at the end, -1 on an error.
ssize_t read_some(int fd, char* buf, size_t size);

// Reads exactly `n` bytes; false at an early end of input or on a read error.
bool read_exact(int fd, char* buf, size_t n);

// Writes all of `data` to `fd`, going on after interruptions; false on an error (or when
// nothing more can be written).
bool write_all(int fd, std::string_view data);

// Waits up to `millis` for `fd` to have input (or its end): 1 when it has, 0 when the time ran
// out or a signal came, -1 on an error.
int wait_readable(int fd, int millis);

}  // namespace zuvant
