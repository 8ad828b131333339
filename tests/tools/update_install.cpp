// Runs "install_update" in a process of its own, as the program would: an engine with two
// downloading jobs, one waiting, one paused and one done, and two installs asked for at once.
// Usage: update_install <data folder> <manifest address> <certificate file> <public key> <program>
//        [<guard identifier>]
// A successful install ends this process with exit code 0; a reply ends it with 1. With a guard
// identifier it first claims the single-instance guard as the program does (printing "first"),
// asks for one install only, and after the reply serves later starts for up to 20 s, printing
// "handed over" for each, before it ends.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/updates.h"
#include "engine/control.h"
#include "platform/fs.h"
#include "platform/single_instance.h"
#include "support/engine.h"

using namespace zuvant;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fputs("usage: update_install <data> <manifest> <certificate> <key> <program> [<guard>]\n",
               stderr);
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const bool guarded = argc == 7;
  if (guarded) {
    const auto role =
        claim_single_instance(process_env(), argv[6], own_start(argc, argv), [](StartHandover) {
          std::puts("handed over");
          std::fflush(stdout);
        });
    if (!role || *role != StartRole::First) return 4;
    std::puts("first");
    std::fflush(stdout);
  }
  auto engine = Engine::make();
  engine->data_dir = data;
  *engine->settings.lock() = Settings{data.string(), 16, 2};
  // A download runs until it is stopped, then takes a moment to write its last record, as a
  // ranged download writes its resume record.
  engine->fetch_job = [](Engine& e, const Job& j, const CancelFlag& cancel,
                         uint64_t) -> FetchOutcome {
    for (int i = 0; i < 6000 && !cancel->load(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    (void)write_file_atomic(e.data_dir / ("stopped-" + std::to_string(j.id)), "stopped");
    return FetchOutcome::paused();
  };
  {
    auto jobs = engine->jobs.lock();
    for (uint64_t id = 1; id <= 3; ++id) jobs->push_back(test::make_job(id, JobState::Waiting));
    jobs->push_back(test::make_job(4, JobState::Paused));
    jobs->push_back(test::make_job(5, JobState::Done));
  }
  start_waiting_jobs(*engine);
  std::puts("jobs started");
  std::fflush(stdout);

  UpdaterConfig config;
  config.endpoint = argv[2];
  config.ca_file = argv[3];
  config.pubkey = argv[4];
  config.executable = argv[5];
  config.record = data / kUpdateRecordName;
  config.product = "Zuvant Downloader";
  config.current_version = "0.3.3";
  config.platform = "linux-x86_64";
  config.connect_timeout = 5s;
  config.manifest_timeout = 10s;
  config.stall_timeout = 10s;
  GuardHandover guard;
  guard.release = [data, guarded] {
    if (guarded) release_single_instance();
    (void)write_file_atomic(data / "guard-released", "");
  };
  if (guarded) guard.retake = retake_instance;
  UpdateCommands updates(config, guard);

  std::mutex mutex;
  std::condition_variable replied;
  std::vector<std::string> replies;
  const auto reply = [&](shell::Reply r) {
    std::lock_guard lock(mutex);
    replies.push_back(r ? "reply " + *r : "rejected " + r.error());
    replied.notify_all();
  };
  updates.install_update(engine, reply);
  if (!guarded) updates.install_update(engine, reply);

  std::unique_lock lock(mutex);
  if (!replied.wait_for(lock, 40s, [&] { return !replies.empty(); })) {
    std::puts("no reply and no restart");
    return 3;
  }
  for (const auto& r : replies) std::puts(r.c_str());
  std::fflush(stdout);
  lock.unlock();
  if (guarded) std::this_thread::sleep_for(20s);
  return 1;
}
