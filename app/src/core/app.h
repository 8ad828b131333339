// The desktop program's hooks: set-up once the window exists, the page's commands, and a second
// start handed over by the single-instance guard.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/commands.h"
#include "core/tick.h"
#include "platform/env.h"
#include "platform/single_instance.h"
#include "shell/desktop.h"
#include "shell/shell.h"

namespace zuvant {

struct Program {
  Env env;
  std::unique_ptr<Desktop> desktop;
  CommandContext commands;
  // How a started job fetches its file.
  JobFetcher fetch_job;
  // The tick loop, from set-up on.
  std::unique_ptr<TickThread> tick;
};

// Set-up: the engine from the saved files, the host registration (outside test mode), the inbox,
// the waiting jobs and the tick loop. A client that cannot be built ends the program.
void setup_app(shell::App& app, Program& program);

// A second start of the program: the window comes forward and the inbox is read at once.
void on_second_instance(shell::App& app, Program& program);

// The shell's hooks for this program.
shell::Hooks program_hooks(Program& program);

// The program's single-instance guard (platform/single_instance.h) for the window to claim: this
// start (`argc`, `argv`) under `identifier`. A guard that cannot be set up gives its cause.
shell::ClaimInstance instance_claim(Env env, std::string identifier, int argc, char** argv);

// Takes back the guard that was given up for a restart that failed; the cause when it cannot be.
std::expected<void, std::string> retake_instance();

// Why the guard could not be set up or taken back, as the user reads it.
std::string guard_problem_text(const GuardProblem& problem);

}  // namespace zuvant
