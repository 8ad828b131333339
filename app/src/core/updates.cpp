#include "core/updates.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "engine/control.h"
#include "platform/program.h"
#include "util/json_write.h"

namespace zuvant {

shell::Reply run_check_update(const UpdaterConfig& config) {
  auto updater = Updater::make(config);
  if (!updater) return "null";
  auto update = updater->check();
  if (!update || !*update) return "null";
  const Update& u = **update;
  std::string out = "{\"notes\":";
  if (u.notes) {
    json::append_string(out, *u.notes);
  } else {
    out += "null";
  }
  out += ",\"version\":";
  json::append_string(out, u.version);
  return out + "}";
}

shell::Reply run_install_update(const UpdaterConfig& base, Engine& engine,
                                const GuardHandover& guard, std::mutex& serial) {
  const std::lock_guard one_at_a_time(serial);
  UpdaterConfig config = base;
  // Before the new program starts: let the paused jobs' threads write their resume records,
  // then let go of the single-instance guard so that the new program can take it.
  bool released = false;
  config.before_restart = [&engine, &guard, &released] {
    engine.tasks.wait_idle(kJobsSettleLimit);
    // What the ends of their runs saved is on the disk before the new program reads it.
    (void)flush_saves(engine);
    if (guard.release) guard.release();
    released = true;
  };
  const auto fail = [](std::string text) { return shell::Reply(std::unexpected(std::move(text))); };
  // The new program did not start and this one runs on: it takes the guard back.
  const auto restart_failed = [&](std::string text) {
    if (released && guard.retake) {
      if (auto taken = guard.retake(); !taken) {
        std::fprintf(stderr, "Zuvant Downloader: the update could not be started (%s), and %s\n",
                     text.c_str(), taken.error().c_str());
        end_process(kGuardLost);
      }
    }
    return fail(std::move(text));
  };

  auto updater = Updater::make(std::move(config));
  if (!updater) return fail(updater.error());
  auto update = updater->check();
  if (!update) return fail(update.error());
  if (!*update) return fail("Already up to date");
  auto release = updater->download(**update);
  if (!release) return fail(release.error());
  // Anything that can be known to fail is known before a job is touched: the program file can
  // be replaced, and the new program runs here with its module.
  if (auto ok = updater->check_install(); !ok) return fail(ok.error());
  auto staged = updater->stage(**update, *release);
  if (!staged) return fail(staged.error());

  std::vector<uint64_t> active;
  for (const Job& j : snapshot_jobs(engine)) {
    if (j.state < JobState::Paused) active.push_back(j.id);
  }
  pause_jobs(engine, active);
  // The paused list is on the disk before the program is replaced.
  (void)flush_saves(engine);

  // The install ends the program once the new one runs; it returns only with the old program
  // file back in place.
  auto ok = updater->install(*staged);
  return restart_failed(ok ? std::string("The update could not be started") : ok.error());
}

void UpdateCommands::check_update(std::shared_ptr<Engine> engine, shell::ReplyFn reply) {
  // The check reads no job: the engine is not needed.
  engine.reset();
  tasks_.spawn("update check",
               [config = config_, reply = std::move(reply)] { reply(run_check_update(config)); });
}

void UpdateCommands::install_update(std::shared_ptr<Engine> engine, shell::ReplyFn reply) {
  tasks_.spawn("update install",
               [config = config_, guard = guard_, serial = install_mutex_,
                engine = std::move(engine), reply = std::move(reply)] {
                 reply(run_install_update(config, *engine, guard, *serial));
               });
}

void use_update_commands(CommandContext& context, std::shared_ptr<UpdateCommands> updates) {
  context.check_update = [updates](std::shared_ptr<Engine> engine, shell::ReplyFn reply) {
    updates->check_update(std::move(engine), std::move(reply));
  };
  context.install_update = [updates](std::shared_ptr<Engine> engine, shell::ReplyFn reply) {
    updates->install_update(std::move(engine), std::move(reply));
  };
}

}  // namespace zuvant
