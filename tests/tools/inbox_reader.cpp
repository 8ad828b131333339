// A second process that reads one inbox into its own engine, for the inbox race test: it reads
// until the file named by its second argument exists, reads once more, then prints the link of
// every job it added, one per line.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bridge/inbox.h"
#include "engine/engine.h"

int main(int argc, char** argv) {
  using namespace zuvant;
  if (argc != 4) return 2;
  const std::filesystem::path inbox = argv[1], stop = argv[2];
  auto engine = Engine::make();
  engine->data_dir = argv[3];
  engine->fetch_job = [](Engine&, const Job&, const CancelFlag&, uint64_t) -> FetchOutcome {
    return FetchOutcome::paused();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(stop) && std::chrono::steady_clock::now() < deadline) {
    read_inbox(*engine, inbox);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  read_inbox(*engine, inbox);
  engine->tasks.wait_idle(std::chrono::seconds(10));
  for (const auto& j : snapshot_jobs(*engine)) std::printf("%s\n", j.url.c_str());
  return 0;
}
