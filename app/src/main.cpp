// Entry point: the native-messaging bridge or the desktop program.
#include <cstdio>
#include <span>

#include "bridge/host.h"
#include "config/config.h"
#include "core/app.h"
#include "core/entry.h"
#include "core/shell_module.h"
#include "core/updates.h"
#include "engine/job_task.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/thread.h"
#include "util/version.h"

int main(int argc, char** argv) {
  using namespace zuvant;
  const std::span<const char* const> args(argv, static_cast<size_t>(argc));
  const Mode mode = choose_mode(args);
  if (mode == Mode::Bridge) return run_bridge(args);
  // The new program of an update, asked whether it runs here with its module.
  if (mode == Mode::CheckModule) return run_module_check(args[2]);

  // The window and its libraries come from the module beside the program, loaded only here: the
  // bridge mode above never loads them.
  const auto window = load_shell_module();
  if (!window) {
    std::fprintf(stderr, "Zuvant Downloader could not start: %s\n", window.error().c_str());
    return kStartFailure;
  }

  shell::AppConfig config;
  if (!run_with_stack(size_t{8} << 20, [&] { config = app_context(); })) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return kStartFailure;
  }

  Program program;
  program.env = process_env();
  // Tests drive the window through WebKit's WebDriver; only in test mode and when asked.
  for (size_t i = 1; i < args.size(); ++i) {
    if (test_mode(program.env) && std::string_view(args[i]) == "--automation")
      config.automation = true;
    // The restart of an update: the installing program waits to hear that this one runs.
    if (std::string_view(args[i]) == kUpdateRestartArgument && !program.update_channel.valid()) {
      program.update_channel = take_start_channel();
    }
  }
  program.desktop = (*window)->make_desktop();
  program.commands.desktop = program.desktop.get();
  program.commands.env = program.env;
  program.fetch_job = fetch_job;
  use_update_commands(
      program.commands,
      std::make_shared<UpdateCommands>(updater_config(program.env),
                                       GuardHandover{release_single_instance, retake_instance}));

  // Outside test mode one program runs per user: a later start hands itself over to it.
  const shell::ClaimInstance guard =
      test_mode(program.env) ? nullptr : instance_claim(program.env, config.identifier, argc, argv);
  auto result = (*window)->run(config, program_hooks(program), guard, argc, argv);
  if (!result) {
    std::fprintf(stderr, "Zuvant Downloader could not start: %s\n", result.error().c_str());
    return kStartFailure;
  }
  return *result;
}
