#include "core/tick.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "platform/thread.h"

namespace zuvant {

void TickLoop::pass() {
  if (engine_->changed.exchange(false)) app_.emit("jobs", jobs_to_json(snapshot_jobs(*engine_)));
  ++passes_;
  if (passes_ % 4 == 0) read_inbox_(*engine_);
  if (passes_ % 40 == 0) save_jobs(*engine_);
}

void start_tick_loop(shell::App& app, std::shared_ptr<Engine> engine,
                     std::function<void(Engine&)> read_inbox, std::chrono::milliseconds period,
                     std::shared_ptr<std::atomic<bool>> stop) {
  std::thread([&app, engine = std::move(engine), read_inbox = std::move(read_inbox), period,
               stop = std::move(stop)]() mutable {
    name_this_thread("tick loop");
    TickLoop loop(app, std::move(engine), std::move(read_inbox));
    try {
      while (!stop || !stop->load()) {
        std::this_thread::sleep_for(period);
        if (stop && stop->load()) break;
        loop.pass();
      }
    } catch (const std::exception& e) {
      // A programming error: the loop ends, loudly.
      std::fprintf(stderr, "Zuvant Downloader: unexpected error in the tick loop: %s\n", e.what());
    }
  }).detach();
}

}  // namespace zuvant
