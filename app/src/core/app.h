// The desktop program's hooks: set-up once the window exists, the page's commands, and a second
// start handed over by the single-instance guard.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "core/commands.h"
#include "core/tick.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/work_queue.h"
#include "shell/desktop.h"
#include "shell/shell.h"

namespace zuvant {

struct Program {
  Env env;
  std::unique_ptr<Desktop> desktop;
  CommandContext commands;
  // How a started job fetches its file.
  JobFetcher fetch_job;
  // The channel to the program that installed this one, when this start is the restart of an
  // update: set-up tells it first that this program runs (confirm_update_start).
  UniqueFd update_channel;
  // Wakes the tick loop after each command, so that the page shows what the command changed
  // without waiting for the loop's next pass. Made before the work queue, so that it outlives the
  // commands that run there.
  std::shared_ptr<TickWake> tick_wake = std::make_shared<TickWake>();
  // The page's commands and the inbox reads of second starts run here, one at a time in the order
  // they came, so that the window's thread never waits for the engine or the disk.
  WorkQueue work{"commands"};
  // The tick loop, from set-up on.
  std::unique_ptr<TickThread> tick;
};

// How long a restarted program waits for the installing program to take its word that it runs.
inline constexpr std::chrono::milliseconds kUpdateAnswerLimit{30000};

// Tells the program that installed this one, over `channel`, that this one runs ("started"), and
// waits (at most `limit`) until it answers ("confirmed") or is gone; then closes the channel. Until
// then this program touches nothing: the installing program may still put the old one back, and
// ends this one if it does. Whether the start was confirmed (true without a channel: no update
// waits for this start).
bool confirm_update_start(UniqueFd& channel, std::chrono::milliseconds limit);

// Set-up: the engine from the saved files, the host registration (outside test mode), the inbox,
// the waiting jobs and the tick loop. A client that cannot be built ends the program.
void setup_app(shell::App& app, Program& program);

// A second start of the program: the window comes forward, and the inbox is read at once on the
// program's work queue.
void on_second_instance(shell::App& app, Program& program);

// Before the program ends (its window closed, or it was asked to end): the commands already given
// run, and what is still to be saved is written, each for a bounded time. The closing hook then
// stops the children.
void finish_work(Program& program);

// The shell's hooks for this program: every command runs on the program's work queue.
shell::Hooks program_hooks(Program& program);

// The program's single-instance guard (platform/single_instance.h) for the window to claim: this
// start (`argc`, `argv`) under `identifier`. A guard that cannot be set up gives its cause.
shell::ClaimInstance instance_claim(Env env, std::string identifier, int argc, char** argv);

// Takes back the guard that was given up for a restart that failed; the cause when it cannot be.
std::expected<void, std::string> retake_instance();

// Why the guard could not be set up or taken back, as the user reads it.
std::string guard_problem_text(const GuardProblem& problem);

}  // namespace zuvant
