#include "core/updates.h"

#include <mutex>

#include "engine/control.h"
#include "util/json_write.h"

namespace zuvant {

namespace {

// One install at a time in the whole process: there is one program file to replace.
std::mutex install_mutex;

}  // namespace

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
                                const std::function<void()>& release_guard) {
  const std::lock_guard serial(install_mutex);
  UpdaterConfig config = base;
  // Before the new program starts: let the paused jobs' threads write their resume records,
  // then let go of the single-instance guard so that the new program can take it.
  config.before_restart = [&engine, &release_guard] {
    engine.tasks.wait_idle(kJobsSettleLimit);
    if (release_guard) release_guard();
  };
  const auto fail = [](std::string text) { return shell::Reply(std::unexpected(std::move(text))); };

  auto updater = Updater::make(std::move(config));
  if (!updater) return fail(updater.error());
  auto update = updater->check();
  if (!update) return fail(update.error());
  if (!*update) return fail("Already up to date");
  auto release = updater->download(**update);
  if (!release) return fail(release.error());
  // Anything that can be known to fail is known before a job is touched.
  if (auto ok = updater->check_install(); !ok) return fail(ok.error());

  for (const Job& j : snapshot_jobs(engine)) {
    if (j.state < JobState::Paused) pause_job(engine, j.id);
  }
  save_jobs(engine);

  if (auto ok = updater->install(**update, *release); !ok) return fail(ok.error());
  // The install ends the program once the new one runs; should it ever return, restart.
  if (auto ok = updater->restart(); !ok) return fail(ok.error());
  return fail("The update could not be started");
}

void UpdateCommands::check_update(std::shared_ptr<Engine> engine, shell::ReplyFn reply) {
  // The check reads no job: the engine is not needed.
  engine.reset();
  tasks_.spawn("update check",
               [config = config_, reply = std::move(reply)] { reply(run_check_update(config)); });
}

void UpdateCommands::install_update(std::shared_ptr<Engine> engine, shell::ReplyFn reply) {
  tasks_.spawn("update install",
               [config = config_, release = release_guard_, engine = std::move(engine),
                reply = std::move(reply)] { reply(run_install_update(config, *engine, release)); });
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
