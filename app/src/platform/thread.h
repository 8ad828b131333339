// Thread names and threads with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace zuvant {

// Names the calling thread for debuggers and process lists (cut to the system's 15 bytes).
void name_this_thread(std::string_view name);

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it; false when the
// thread could not be started.
bool run_with_stack(size_t stack_bytes, const std::function<void()>& fn);

// Runs `fn`; an exception that leaves it is a programming error, reported on standard error
// ("unexpected error in <what>") instead of ending the process. False when one did.
bool run_reporting_errors(std::string_view what, const std::function<void()>& fn);

// Standard output or a pipe whose reader went away gives an error to the write, never a signal
// that ends the process.
void ignore_broken_pipes();

}  // namespace zuvant
