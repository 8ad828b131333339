// The two update commands of the page: "check_update" tells whether an update is offered,
// "install_update" downloads it, pauses the downloads, saves, and hands over to the new program.
// Both run as detached tasks and reply when they end.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/commands.h"
#include "engine/engine.h"
#include "platform/tasks.h"
#include "shell/shell.h"
#include "update/updater.h"

namespace zuvant {

// How long a restart waits for the paused jobs' threads to write their last records.
inline constexpr std::chrono::milliseconds kJobsSettleLimit{10000};

// What an install does with the single-instance guard: `release` frees it just before the new
// program starts, so that the new program can take it; `retake` takes it back when the new program
// could not be started, so that this program, which runs on, stays the only one (the cause when it
// cannot). Either may be empty.
struct GuardHandover {
  std::function<void()> release;
  std::function<std::expected<void, std::string>()> retake;
};

// The exit code of a program that gave up the guard for a restart that failed and could not take
// it back.
inline constexpr int kGuardLost = 1;

class UpdateCommands {
 public:
  // `config` is the updater's configuration, read anew by every call; `guard` is what an install
  // does with the single-instance guard.
  UpdateCommands(UpdaterConfig config, GuardHandover guard)
      : config_(std::move(config)), guard_(std::move(guard)) {}

  // Replies null, or {"notes": text or null, "version": text}. No failure reaches the page.
  void check_update(std::shared_ptr<Engine> engine, shell::ReplyFn reply);

  // Replies only with a failure's text; on success the new program runs and this program ends with
  // exit code 0. A new program that does not start leaves the old program file in place again. Calls are serialised: a second one waits until the first has failed. When the
  // new program could not be started, the guard is taken back; should that fail too (another
  // start has become the running program meanwhile), this program says why on standard error and
  // ends with kGuardLost, its downloads paused and saved, rather than run beside another.
  void install_update(std::shared_ptr<Engine> engine, shell::ReplyFn reply);

  // Waits until no update task is running; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const { return tasks_.wait_idle(limit); }

 private:
  UpdaterConfig config_;
  GuardHandover guard_;
  TaskTracker tasks_;
  // One install at a time: there is one program file to replace. Shared with the install tasks,
  // which may outlive this object.
  std::shared_ptr<std::mutex> install_mutex_ = std::make_shared<std::mutex>();
};

// The whole of each command, on the calling thread.
shell::Reply run_check_update(const UpdaterConfig& config);
// Returns only on failure (with the rejection); on success the process has ended. Installs that
// share `serial` run one after the other.
shell::Reply run_install_update(const UpdaterConfig& config, Engine& engine,
                                const GuardHandover& guard, std::mutex& serial);

// Routes the context's two update commands to `updates`.
void use_update_commands(CommandContext& context, std::shared_ptr<UpdateCommands> updates);

}  // namespace zuvant
