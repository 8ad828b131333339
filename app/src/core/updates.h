// The two update commands of the page: "check_update" tells whether an update is offered,
// "install_update" downloads it, pauses the downloads, saves, and hands over to the new program.
// Both run as detached tasks and reply when they end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/commands.h"
#include "engine/engine.h"
#include "platform/tasks.h"
#include "shell/shell.h"
#include "update/updater.h"

namespace zuvant {

// How long a restart waits for the paused jobs' threads to write their last records.
inline constexpr std::chrono::milliseconds kJobsSettleLimit{10000};

class UpdateCommands {
 public:
  // `config` is the updater's configuration, read anew by every call; `release_guard` frees the
  // single-instance guard just before the new program starts (it may be empty).
  UpdateCommands(UpdaterConfig config, std::function<void()> release_guard)
      : config_(std::move(config)), release_guard_(std::move(release_guard)) {}

  // Replies null, or {"notes": text or null, "version": text}. No failure reaches the page.
  void check_update(std::shared_ptr<Engine> engine, shell::ReplyFn reply);

  // Replies only with a failure's text; on success the program ends with exit code 0 and the new
  // program starts. Calls are serialised: a second one waits until the first has failed.
  void install_update(std::shared_ptr<Engine> engine, shell::ReplyFn reply);

  // Waits until no update task is running; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const { return tasks_.wait_idle(limit); }

 private:
  UpdaterConfig config_;
  std::function<void()> release_guard_;
  TaskTracker tasks_;
};

// The whole of each command, on the calling thread.
shell::Reply run_check_update(const UpdaterConfig& config);
// Returns only on failure (with the rejection); on success the process has ended.
shell::Reply run_install_update(const UpdaterConfig& config, Engine& engine,
                                const std::function<void()>& release_guard);

// Routes the context's two update commands to `updates`.
void use_update_commands(CommandContext& context, std::shared_ptr<UpdateCommands> updates);

}  // namespace zuvant
