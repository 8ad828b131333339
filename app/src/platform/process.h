// Child processes, always started from an argument vector (never through a shell): children that
// the program watches, each in a process group of its own so that it can be stopped with
// everything it started and asked to die with the program, and detached starts that outlive the
// program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zuvant {

// A file descriptor that is closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// The children of one owner (the engine) that have not been reaped yet, by pid (which is also
// their group's id), and whether the owner has begun to stop them all. A child is registered and
// reaped under the registry's lock, so a group id taken from it can be signalled without the risk
// that it already names some other process's group.
class ChildRegistry {
 public:
  ChildRegistry() = default;
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // Stops the process groups of every child that has not been reaped yet: SIGTERM, then SIGKILL
  // for whatever is still alive after `grace`; waits at most a second after that. For the end of
  // the program. From then on stopping() is true, and no child of this registry starts any more.
  void stop_all(std::chrono::milliseconds grace);

  // True once stop_all has begun: a child that ends now was ended by the program's end, not by a
  // fault of its own.
  bool stopping() const { return stopping_.load(); }

 private:
  friend class ChildProcess;

  std::mutex mutex_;
  std::set<pid_t> live_;
  // Set under the mutex, so that no child starts once stop_all has begun.
  std::atomic<bool> stopping_{false};
};

class ChildProcess {
 public:
  enum class Output { Discard, Pipe };

  // Starts `program` with `args` (the arguments after the program's own name). With Output::Pipe
  // the child's standard output and standard error are pipes that the caller reads; otherwise
  // both go to /dev/null. A watcher process of the child's own kills the child's whole group,
  // whatever the child started at any depth that stayed in it, within moments of the program's
  // end, however the program ends, and when the thread that started the child ends; so the
  // caller waits for the child on that thread. A `mark` ("NAME=value") is added to the child's
  // environment, which whatever it starts inherits, so that a later run can find them all, also
  // those that left the group (stop_marked_processes). The child is one of `registry`'s until it
  // is reaped; ECANCELED once the registry's stop_all has begun.
  static std::expected<ChildProcess, SystemError> start(std::shared_ptr<ChildRegistry> registry,
                                                        const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        Output output,
                                                        const std::string& mark = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was never waited for is stopped and reaped, so that none is left behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the child's standard output and standard error (Output::Pipe only).
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // True once the child has ended; it is not reaped yet, so its process group id stays reserved.
  // Like the other calls, for one thread at a time.
  bool has_exited() const;

  // Stops the child's whole process group: SIGTERM, then SIGKILL for whatever is still alive
  // after `grace`; returns once none of the group is alive (waiting at most a second after the
  // SIGKILL). Does nothing once the child has been reaped.
  void stop_group(std::chrono::milliseconds grace);

  // Waits for the child to end and reaps it. The exit code; 128 + the signal's number when a
  // signal ended it; the system's error when waiting fails (ECHILD once it has been reaped).
  std::expected<int, SystemError> wait();

  // The signal that ended the child, once it has ended (has_exited or wait); nothing when it
  // exited by itself, whatever its exit code.
  std::optional<int> end_signal() const { return signal_; }

 private:
  ChildProcess(std::shared_ptr<ChildRegistry> registry, pid_t pid, pid_t watcher, UniqueFd socket,
               UniqueFd out, UniqueFd err)
      : registry_(std::move(registry)),
        pid_(pid),
        watcher_(watcher),
        socket_(std::move(socket)),
        out_(std::move(out)),
        err_(std::move(err)) {}

  // Takes the watcher's report of the child's end when there is one (waits for it with `block`).
  void take_report(bool block) const;

  std::shared_ptr<ChildRegistry> registry_;
  pid_t pid_ = -1;
  pid_t watcher_ = -1;  // the process that started the child and holds its group (process.cpp)
  bool reaped_ = false;
  mutable bool watcher_gone_ = false;
  mutable std::optional<int> code_;    // the child's exit code, once the watcher reported it
  mutable std::optional<int> signal_;  // the signal that ended it, when one did
  UniqueFd socket_;                    // to the watcher
  UniqueFd out_;
  UniqueFd err_;
};

// Stops every process of this user whose environment holds the entry `mark` (as given to
// ChildProcess::start), whoever started it: SIGTERM, then SIGKILL after `grace`. True once none
// is left; false when one still lives a few seconds after the SIGKILL.
bool stop_marked_processes(const std::string& mark, std::chrono::milliseconds grace);

// True while a process of group `pgid` is alive (ended processes not yet reaped do not count).
bool process_group_alive(pid_t pgid);

// This process's id.
pid_t current_pid();

// A process id written in decimal (as /proc names its entries); nothing for any other text.
std::optional<pid_t> pid_from_text(std::string_view text);

// True while process `pid` is alive (an ended process not yet reaped does not count).
bool process_alive(pid_t pid);

// True while process `pid` is alive and runs the same program file as this process (the same
// file, not merely one of the same name: a program file replaced since does not count).
bool runs_this_program(pid_t pid);

// Starts `program` with `args` (argv[0] included) and does not wait for it. The child runs in a
// session of its own with /dev/null as standard input, output and error, no other inherited
// descriptors and default signal handling, so it outlives the caller and keeps none of the
// caller's pipes open. The working folder and the environment are the caller's. False when the
// program could not be started.
bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// A program started as start_detached starts one, that also holds one end of a socket pair at
// descriptor kStartChannelFd: the starter learns through the other end whether it runs. The pid
// is this process's child until it is reaped (end_started_child) or this process ends.
inline constexpr int kStartChannelFd = 3;
struct ChannelStart {
  pid_t pid = -1;
  UniqueFd channel;
};
std::expected<ChannelStart, SystemError> start_detached_with_channel(
    const std::filesystem::path& program, const std::vector<std::string>& args);

// The channel that the program which started this one handed over at kStartChannelFd, when a
// socket is there; it is not passed on to the programs that this one starts. Invalid otherwise.
UniqueFd take_start_channel();

// Sends `line` and a line end over the socket `fd`; false when it could not.
bool send_line(int fd, std::string_view line);

// One line (without its end) read from `fd` within `limit`: nothing at the end of input, on an
// error, when the time runs out first or when the line grows beyond `max` bytes.
std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds limit, size_t max);

// Kills this process's child `pid` and reaps it, waiting at most `limit`; false when it had not
// ended by then.
bool end_started_child(pid_t pid, std::chrono::milliseconds limit);

// How a program run to its end went: its exit code (nothing when a signal ended it), whether the
// time limit stopped it, and the beginning of its standard output and error.
struct CapturedRun {
  std::optional<int> exit_code;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (after its own name) as a watched child, its output kept up to
// `max_bytes` of each stream, and stops it (with what it started) once `limit` has passed.
std::expected<CapturedRun, SystemError> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit,
                                                     size_t max_bytes);

}  // namespace zuvant
