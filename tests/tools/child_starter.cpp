// Starts one child through ChildProcess, as the program starts yt-dlp, and prints its pid:
// child_starter hold PROGRAM [ARGS...] then lives for at most 60 s (for a test that kills it);
// child_starter FILE PROGRAM [ARGS...] waits (at most 20 s) until FILE exists, stops every child
// as the program does when its window closes, prints "stopped" and ends.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace zuvant;
  if (argc < 3) return 2;
  const std::string after = argv[1];
  const auto children = std::make_shared<ChildRegistry>();
  auto child =
      ChildProcess::start(children, argv[2], std::vector<std::string>(argv + 3, argv + argc),
                          ChildProcess::Output::Discard);
  if (!child) {
    std::printf("failed: %s\n", child.error().text().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(after == "hold" ? 60 : 20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (after != "hold" && std::filesystem::exists(after)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (after == "hold") return 0;
  children->stop_all(std::chrono::milliseconds(300));
  std::printf("stopped\n");
  std::fflush(stdout);
  // Whatever reaps the child now finds it ended by the program's end.
  std::printf("%s\n", children->stopping() ? "stopping" : "not stopping");
  std::fflush(stdout);
  std::_Exit(0);
}
