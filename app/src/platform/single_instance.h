// One desktop program per user: a lock file and a Unix socket in a private folder. The first
// start holds the lock and listens; a later start hands its arguments and working folder to the
// first over the socket and ends. Works without a session bus.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace zuvant {

// A start of the program, as handed to the first instance.
struct StartHandover {
  std::vector<std::string> args;  // the program path first
  std::string cwd;                // the working folder; empty when it could not be read
};

enum class StartRole {
  first,        // this process holds the lock and receives later starts
  handed_over,  // the first instance took this start over: end this process
  unanswered,   // a first instance runs but did not take the start in time: end this process too,
                // for two programs would work on the same files
  alone,        // no first instance could be found (or there is no usable folder)
};

// The guard's folder: $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that
// no one else may enter, else "/tmp/<identifier>-<uid>", made private and checked the same way.
// Nothing when neither can be used.
std::optional<std::filesystem::path> instance_folder(const Env& env,
                                                     const std::string& identifier);

// Claims the single instance for `identifier`. When this process becomes the first instance it
// keeps the lock for the rest of its life and passes each later start, once acknowledged, to
// `on_handover` on a thread of the guard's own, which serves several later starts at once, so a
// start that sends nothing holds up no other. Otherwise it hands `self` to the first instance and
// waits up to `wait` (for the first instance's socket to appear and for its answer).
StartRole claim_single_instance(const Env& env, const std::string& identifier,
                                const StartHandover& self,
                                std::function<void(StartHandover)> on_handover,
                                std::chrono::milliseconds wait = std::chrono::seconds(2));

// Gives up the first instance's lock and socket (before a new program takes over); a later
// start then becomes the first instance. Safe from any thread; nothing when nothing is held.
void release_single_instance();

// This process's own start: its arguments and working folder.
StartHandover own_start(int argc, char** argv);

}  // namespace zuvant
