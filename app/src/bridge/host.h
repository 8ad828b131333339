// The native-messaging host: the short-lived mode in which a browser starts the program for one
// request of the companion extension, answered on standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zuvant {

// The largest request frame that is read, in bytes.
inline constexpr uint32_t kMaxRequestBytes = 8 * 1024 * 1024;

// Reads one request frame from standard input and writes at most one reply frame to standard
// output. `argv` is the whole command line; the browser passes the caller's origin in it.
// Returns the process's exit code, which is always 0.
int run_bridge(std::span<const char* const> argv);

// Writes one reply frame (a 4-byte little-endian length, then the text) to standard output.
// Write errors are ignored.
void send_bridge_reply(std::string_view json_text);

}  // namespace zuvant
