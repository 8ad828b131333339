// zuvant-naming [--runs N] [ITEMS...]: how long adding one hand-over takes when all its items
// carry one name, so that each needs the next free numbered name in the same folder. Each run
// uses a fresh engine, data folder and download folder; the one job that the scheduler starts
// waits until the run is over. Prints a table of the median and slowest run per item count.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/adding.h"
#include "engine/control.h"
#include "engine/engine.h"
#include "util/text.h"

namespace {

using namespace zuvant;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr, "usage: zuvant-naming [--runs N] [ITEMS...]\n");
  return 2;
}

// One hand-over of `count` links that all offer the name "Clip".
Incoming hand_over(uint64_t count) {
  Incoming in;
  in.page.url = "https://example.org/list";
  in.page.title = "Clips";
  in.items.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    in.items[i].url = "https://example.org/clip/" + std::to_string(i);
    in.items[i].title = "Clip";
    in.items[i].ext = "mp4";
  }
  return in;
}

// Seconds that adding `count` items took; checks that every item was added under its own name.
double one_run(uint64_t count) {
  char pattern[] = "/tmp/zuvant-naming.XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::filesystem::path dir = pattern;
  double seconds = 0;
  {
    auto engine = Engine::make();
    engine->data_dir = dir;
    *engine->settings.lock() = Settings{(dir / "dl").string(), 16, 1};
    engine->fetch_job = [](Engine&, const Job&, const CancelFlag& cancel,
                           uint64_t) -> FetchOutcome {
      while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return FetchOutcome::paused();
    };
    auto in = hand_over(count);
    const auto start = Clock::now();
    const uint64_t added = add_incoming(*engine, std::move(in));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::set<std::string> names;
    for (const auto& j : snapshot_jobs(*engine)) names.insert(ascii_lower(j.name));
    if (added != count || names.size() != count) {
      std::fprintf(stderr, "zuvant-naming: %llu items gave %llu jobs with %zu names\n",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(added),
                   names.size());
      std::exit(1);
    }
    // The waiting jobs are set aside first, so that the end of the running one starts none of
    // them (pausing each would also save the list once per job).
    for (auto& j : *engine->jobs.lock()) {
      if (j.state == JobState::Waiting) j.state = JobState::Paused;
    }
    for (const auto& j : snapshot_jobs(*engine)) {
      if (j.state == JobState::Downloading) pause_job(*engine, j.id);
    }
    engine->tasks.wait_idle(std::chrono::seconds(30));
  }
  std::filesystem::remove_all(dir);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<uint64_t> counts;
  for (int i = 1; i < argc; ++i) {
    try {
      if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
        runs = std::stoi(argv[++i]);
      } else {
        counts.push_back(std::stoull(argv[i]));
      }
    } catch (...) {
      return usage();
    }
  }
  if (runs < 1) return usage();
  if (counts.empty()) counts = {1000, 2000, 4000, 8000, 10000};

  std::printf("| items of one name | median s | slowest s | items per s |\n");
  std::printf("|---:|---:|---:|---:|\n");
  for (const uint64_t count : counts) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) times.push_back(one_run(count));
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("| %llu | %.3f | %.3f | %.0f |\n", static_cast<unsigned long long>(count), median,
                times.back(), static_cast<double>(count) / median);
    std::fflush(stdout);
  }
  return 0;
}
