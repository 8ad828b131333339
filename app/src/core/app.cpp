#include "core/app.h"

#include <cstdio>

#include "bridge/host_manifest.h"
#include "bridge/inbox.h"
#include "core/entry.h"
#include "core/setup.h"
#include "core/shell_module.h"
#include "core/tick.h"
#include "engine/control.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/single_instance.h"
#include "update/update_record.h"
#include "util/version.h"

namespace zuvant {

bool confirm_update_start(UniqueFd& channel, std::chrono::milliseconds limit) {
  if (!channel.valid()) return true;
  bool confirmed = false;
  if (send_line(channel.get(), kUpdateStarted)) {
    // The answer, or the end of the installing program: either way this one goes on.
    confirmed = read_line_within(channel.get(), limit, 64) == kUpdateConfirmed;
  }
  channel.reset();
  return confirmed;
}

void setup_app(shell::App& app, Program& program) {
  // The restart of an update: nothing is touched before the installing program knows that this
  // one runs and has let go of the old one.
  const bool confirmed = confirm_update_start(program.update_channel, kUpdateAnswerLimit);
  // This version's window module runs, and this is the first instance: what an update noted in
  // its record (the old version's module, the kept old program file, the temporary files of an
  // update that was cut short) is no longer needed by anyone. Not so while an installing program
  // that did not confirm this start may still be putting the old program back.
  if (const auto exe = current_exe(); exe && confirmed) {
    const std::filesystem::path keep[] = {*exe, shell_module_path(*exe, kVersion)};
    remove_noted_update_files(data_dir(program.env) / kUpdateRecordName, keep);
  }
  auto engine = create_engine(program.env);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    end_process(kStartFailure);
  }
  (*engine)->fetch_job = program.fetch_job;
  program.commands.engine = *engine;
  const Env env = program.env;
  if (!test_mode(env)) register_native_host(env, current_exe());
  // Hand-overs that a reader claimed but never finished (the program was killed or closed
  // meanwhile) are read again.
  recover_inbox(inbox_dir(env));
  read_inbox(**engine, inbox_dir(env));
  start_waiting_jobs(**engine);
  // A hand-over whose claim was abandoned while the program runs is read again within a minute.
  auto tick = TickThread::start(app, *engine, RunningInboxReader(env), kTickPeriod,
                                program.tick_wake);
  if (!tick) {
    std::fprintf(stderr, "Zuvant Downloader could not start: no thread for the tick loop: %s\n",
                 tick.error().text().c_str());
    end_process(kStartFailure);
  }
  program.tick = std::move(*tick);
}

void on_second_instance(shell::App& app, Program& program) {
  app.bring_forward();
  program.work.post([&program] {
    if (program.commands.engine) read_inbox(*program.commands.engine, inbox_dir(program.env));
  });
}

void finish_work(Program& program) {
  (void)program.work.drain(std::chrono::seconds(2));
  if (program.commands.engine) (void)flush_saves(*program.commands.engine, std::chrono::seconds(5));
}

shell::Hooks program_hooks(Program& program) {
  shell::Hooks hooks;
  hooks.setup = [&program](shell::App& app) { setup_app(app, program); };
  hooks.command = [&program](shell::App&, const std::string& name, const std::string& args,
                             shell::ReplyFn reply) {
    program.work.post([&program, name, args, reply = std::move(reply)]() mutable {
      dispatch_command(program.commands, name, args, std::move(reply));
      program.tick_wake->wake();
    });
  };
  hooks.second_instance = [&program](shell::App& app, const std::vector<std::string>&,
                                     const std::string&) { on_second_instance(app, program); };
  // Closing the window ends the process: the children (yt-dlp and what it started) go with it,
  // once the list they were working for is saved.
  hooks.closing = [&program] {
    finish_work(program);
    if (const auto& engine = program.commands.engine) {
      engine->children->stop_all(std::chrono::seconds(2));
    }
  };
  return hooks;
}

std::string guard_problem_text(const GuardProblem& problem) {
  using Kind = GuardProblem::Kind;
  const std::string folder = "the single-instance guard's folder " + path_text(problem.folder);
  switch (problem.kind) {
    case Kind::NoFolder:
      return "the single-instance guard has no folder: XDG_RUNTIME_DIR is no private folder and "
             "the data folder is not known";
    case Kind::FolderUnusable:
      return folder + " cannot be used: " + problem.error.text();
    case Kind::NotAFolder:
      return folder + " is not a folder";
    case Kind::ForeignOwner:
      return folder + " belongs to another user";
    case Kind::OpenToOthers:
      return folder + " is open to other users";
    case Kind::LockFailed:
      return "the single-instance guard's lock in " + path_text(problem.folder) +
             " cannot be taken: " + problem.error.text();
    case Kind::SocketFailed:
      return "the single-instance guard's socket in " + path_text(problem.folder) +
             " cannot be opened: " + problem.error.text();
    case Kind::TakenOver:
      return "another start of the program has become the running program";
  }
  return "the single-instance guard cannot be set up";
}

shell::ClaimInstance instance_claim(Env env, std::string identifier, int argc, char** argv) {
  return [env = std::move(env), identifier = std::move(identifier), self = own_start(argc, argv)](
             shell::SecondStartFn second_start) -> std::expected<bool, std::string> {
    const auto role =
        claim_single_instance(env, identifier, self, [second_start](StartHandover start) {
          second_start(std::move(start.args), std::move(start.cwd));
        });
    if (!role) return std::unexpected(guard_problem_text(role.error()));
    // A first instance that runs but did not answer still owns the program's files.
    return *role == StartRole::First;
  };
}

std::expected<void, std::string> retake_instance() {
  if (auto taken = retake_single_instance(); !taken) {
    return std::unexpected(guard_problem_text(taken.error()));
  }
  return {};
}

}  // namespace zuvant
