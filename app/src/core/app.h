// The desktop program's hooks: set-up once the window exists, the page's commands, and a second
// start handed over by the single-instance guard.
#pragma once

#include <memory>
#include <string>

#include "core/commands.h"
#include "shell/desktop.h"
#include "platform/env.h"
#include "shell/shell.h"

namespace zuvant {

struct Program {
  Env env;
  std::unique_ptr<Desktop> desktop;
  CommandContext commands;
  // How a started job fetches its file.
  JobFetcher fetch_job;
};

// Set-up: the engine from the saved files, the host registration (outside test mode), the inbox,
// the waiting jobs and the tick loop. A client that cannot be built ends the program.
void setup_app(shell::App& app, Program& program);

// A second start of the program: the window comes forward and the inbox is read at once.
void on_second_instance(shell::App& app, Program& program);

// The shell's hooks for this program.
shell::Hooks program_hooks(Program& program);

// The program's single-instance guard (platform/single_instance.h) for the window to claim: this
// start (`argc`, `argv`) under `identifier`.
shell::ClaimInstance instance_claim(Env env, std::string identifier, int argc, char** argv);

}  // namespace zuvant
