// A program start guarded by the single-instance guard, for tests with real processes.
// Usage: guard_probe <identifier> <wait in ms> [arguments...]
// Prints its role ("first", "handed_over", "unanswered" or "alone"); a first instance started with
// the argument "release" releases the guard and prints "released"; a first instance then prints
// each start handed to it as one JSON line {"args": [...], "cwd": "..."} and lives for at most 30
// s.
#include <cstdio>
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
  std::printf("%s\n", role == StartRole::first         ? "first"
                      : role == StartRole::handed_over ? "handed_over"
                      : role == StartRole::unanswered  ? "unanswered"
                                                       : "alone");
  std::fflush(stdout);
  hold.unlock();
  // A first instance started with the argument "release" gives the guard up at once and lives on.
  if (role == StartRole::first && argc > 3 && std::string(argv[3]) == "release") {
    release_single_instance();
    std::printf("released\n");
    std::fflush(stdout);
  }
  if (role == StartRole::first) std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
