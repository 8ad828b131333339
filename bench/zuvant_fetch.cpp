// zuvant-fetch [--parts N] [--progress] URL TARGET: one plain-file download through the engine's
// own path, for benchmarks and by hand. Prints the final path (exit 0) or the error text (exit 1).
// Ctrl-C pauses: the partial file and its record stay, and the next run with the same target
// resumes. With --progress, every progress report goes through a job record as the program's
// own, and the record's figures are printed to standard error, one line per report:
// "progress SECONDS DONE TOTAL SPEED ETA CONNECTIONS" (seconds since the start, bytes, bytes per
// second, seconds left, connections at work).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/setup.h"
#include "engine/control.h"
#include "engine/engine.h"
#include "engine/http_download.h"

namespace {

std::atomic<bool>* g_cancel = nullptr;

void on_interrupt(int) {
  if (g_cancel) g_cancel->store(true);
}

int usage() {
  std::fprintf(stderr, "usage: zuvant-fetch [--parts N] [--progress] URL TARGET\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zuvant;
  uint64_t parts = 16;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--parts") == 0) {
    if (i + 1 >= argc) return usage();
    try {
      parts = std::stoull(argv[i + 1]);
    } catch (...) {
      return usage();
    }
    i += 2;
  }
  bool show_progress = false;
  if (i < argc && std::strcmp(argv[i], "--progress") == 0) {
    show_progress = true;
    ++i;
  }
  if (argc - i != 2) return usage();
  const std::string url = argv[i];
  const std::filesystem::path target = argv[i + 1];

  auto client = HttpClient::create({std::string(kUserAgent), std::chrono::seconds(20), 32});
  if (!client) {
    std::fprintf(stderr, "http client: %s\n", client.error().c_str());
    return 1;
  }
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  g_cancel = cancel.get();
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);

  // The one job whose record the reports update, as the engine's jobs are updated.
  const auto engine_ptr = Engine::make();
  Engine& engine = *engine_ptr;
  {
    Job job;
    job.id = 1;
    job.state = JobState::Downloading;
    engine.jobs.lock()->push_back(std::move(job));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto report = [&](HttpProgress p) {
    if (!show_progress) return;
    update_progress(engine, 1, std::move(p));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto jobs = engine.jobs.lock();
    const Job& j = jobs->front();
    std::fprintf(stderr, "progress %.3f %llu %llu %.0f %.1f %llu\n", seconds,
                 static_cast<unsigned long long>(j.done), static_cast<unsigned long long>(j.total),
                 j.speed, j.eta, static_cast<unsigned long long>(j.connections));
  };
  auto result = download_http(HttpRun{url, target, {}, parts}, **client, cancel, report);
  if (!result) {
    const bool paused = result.error().kind == HttpErrorKind::Cancelled;
    std::printf("%s\n", paused ? "paused" : result.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", result->c_str());
  return 0;
}
