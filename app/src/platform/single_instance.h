// One desktop program per user: a lock file and a Unix socket in a private folder. The first
// start holds the lock and listens; a later start hands its arguments and working folder to the
// first over the socket and ends. Works without a session bus. A start that cannot set the guard
// up learns why and never counts as alone.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"

namespace zuvant {

// A start of the program, as handed to the first instance.
struct StartHandover {
  std::vector<std::string> args;  // the program path first
  std::string cwd;                // the working folder; empty when it could not be read
};

enum class StartRole {
  First,       // this process holds the lock and receives later starts
  HandedOver,  // the first instance took this start over: end this process
  Unanswered,  // a first instance runs but did not take the start in time: end this process too,
               // for two programs would work on the same files
};

// Why the guard could not be set up, or taken back. Such a start must not go on as a program of
// its own: a first instance may run that it cannot see.
struct GuardProblem {
  enum class Kind {
    NoFolder,        // no private runtime folder, and the data folder is not an absolute path
    FolderUnusable,  // the guard's folder cannot be made or opened (`error` says why)
    NotAFolder,      // something else than a folder has its name (a link, for instance)
    ForeignOwner,    // the folder belongs to another user
    OpenToOthers,    // other users may enter the folder
    LockFailed,      // the lock file cannot be opened or locked (`error` says why)
    SocketFailed,    // the socket cannot be made or bound (`error` says why)
    TakenOver,       // (taking back) another start became the first instance meanwhile
  };
  Kind kind = Kind::FolderUnusable;
  std::filesystem::path folder;  // the guard's folder, when it is known
  SystemError error;

  bool operator==(const GuardProblem&) const = default;
};

// The name of the guard's folder in the data folder.
inline constexpr const char* kInstanceFolderName = "instance";

// The guard's folder, where only this user may write: $XDG_RUNTIME_DIR when it is an absolute path
// to a folder of this user that no one else may enter; else the folder "instance" in the data
// folder (platform/folders.h), made private with its missing parents, when it is such a folder.
// `identifier` names the guard's files in it; it must be a plain file name.
std::expected<std::filesystem::path, GuardProblem> instance_folder(const Env& env,
                                                                   const std::string& identifier);

// Claims the single instance for `identifier`. When this process becomes the first instance it
// keeps the lock for the rest of its life and passes each later start, once acknowledged, to
// `on_handover` on a thread of the guard's own, which serves several later starts at once, so a
// start that sends nothing holds up no other. Otherwise it hands `self` to the first instance and
// waits up to `wait` (for the first instance's socket to appear and for its answer). The socket
// is reached through the open folder, so the folder's path may be of any length.
std::expected<StartRole, GuardProblem> claim_single_instance(
    const Env& env, const std::string& identifier, const StartHandover& self,
    std::function<void(StartHandover)> on_handover,
    std::chrono::milliseconds wait = std::chrono::seconds(2));

// Gives up the first instance's lock and socket (before a new program takes over); a later
// start then becomes the first instance. Safe from any thread; nothing when nothing is held.
void release_single_instance();

// Takes back what release_single_instance gave up (the new program could not be started): this
// process is the first instance again, on the thread it had, with the lock file it kept open, so
// that neither a new thread nor a new file is needed for it. Nothing when nothing was given up.
// TakenOver when another start became the first instance in between.
std::expected<void, GuardProblem> retake_single_instance();

// This process's own start: its arguments and working folder.
StartHandover own_start(int argc, char** argv);

}  // namespace zuvant
