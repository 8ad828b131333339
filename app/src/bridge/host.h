// The native-messaging host: the short-lived mode in which a browser starts the program for one
// request of the companion extension, answered on standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace zuvant {

// The largest request frame that is read, in bytes.
inline constexpr uint32_t kMaxRequestBytes = 8 * 1024 * 1024;

// Reads one request frame from standard input and writes at most one reply frame to standard
// output. `argv` is the whole command line; the browser passes the caller's origin in it.
// Returns the process's exit code, which is always 0.
int run_bridge(std::span<const char* const> argv);

// Reads one request frame through `read`, which fills exactly the given number of bytes or fails:
// the message, or nothing when the input ends early or the length is 0 or above
// kMaxRequestBytes. The length is checked before anything is allocated, and nothing past the
// frame is read.
std::optional<std::string> read_request_frame(const std::function<bool(char*, size_t)>& read);

// The reply to one request message; `allowed` when the caller is the companion extension. Nothing
// when the message is not one JSON value, which gets no answer.
std::optional<std::string> answer_request(std::string_view message, bool allowed, const Env& env);

// One reply frame: a 4-byte little-endian length, then the text.
std::string reply_frame(std::string_view json_text);

// Writes one reply frame (a 4-byte little-endian length, then the text) to standard output.
// Write errors are ignored.
void send_bridge_reply(std::string_view json_text);

}  // namespace zuvant
