// A program start guarded by the single-instance guard, for tests with real processes.
// Usage: guard_probe <identifier> <wait in ms> [arguments...]
// Prints its role ("first", "handed_over" or "unanswered"), or "failed <kind> <folder>" when the
// guard cannot be set up (kind as the number of GuardProblem::Kind); a first instance started with
// the argument "release" releases the guard and prints "released"; one started with "retake FILE"
// does the same, then waits (at most 20 s) until FILE exists, takes the guard back and prints
// "retaken" or "failed <kind>"; a first instance then prints each start handed to it as one JSON
// line {"args": [...], "cwd": "..."} and lives for at most 30 s.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  using namespace zuvant;
  if (argc < 3) return 2;
  // Held until the role is printed, so that hand-overs are printed after it.
  static std::mutex out;
  std::unique_lock hold(out);
  const auto role = claim_single_instance(
      process_env(), argv[1], own_start(argc, argv),
      [](StartHandover h) {
        const nlohmann::json line = {{"args", h.args}, {"cwd", h.cwd}};
        std::lock_guard lock(out);
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
      },
      std::chrono::milliseconds(std::stoi(argv[2])));
  if (!role) {
    std::printf("failed %d %s\n", static_cast<int>(role.error().kind), role.error().folder.c_str());
    return 1;
  }
  std::printf("%s\n", *role == StartRole::First        ? "first"
                      : *role == StartRole::HandedOver ? "handed_over"
                                                       : "unanswered");
  std::fflush(stdout);
  hold.unlock();
  // A first instance started with the argument "release" gives the guard up at once and lives on.
  const std::string mode = argc > 3 ? argv[3] : "";
  if (*role == StartRole::First && (mode == "release" || (mode == "retake" && argc > 4))) {
    release_single_instance();
    std::printf("released\n");
    std::fflush(stdout);
  }
  if (*role == StartRole::First && mode == "retake" && argc > 4) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(argv[4]) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto taken = retake_single_instance();
    std::lock_guard lock(out);
    if (taken) {
      std::printf("retaken\n");
    } else {
      std::printf("failed %d\n", static_cast<int>(taken.error().kind));
    }
    std::fflush(stdout);
  }
  if (*role == StartRole::First) std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
