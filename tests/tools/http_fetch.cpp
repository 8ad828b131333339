// One plain-file download in a process of its own, with short waits, for the test that kills a
// download half-way: http_fetch PARTS SAVE_MS URL TARGET. Prints the final path or the error.
#include <cstdio>
#include <string>

#include "engine/http_download.h"

int main(int argc, char** argv) {
  using namespace zuvant;
  if (argc != 5) return 2;
  auto client = HttpClient::create({"zuvant-test", std::chrono::seconds(2), 32});
  if (!client) return 2;
  HttpRun run{argv[3], argv[4], {}, std::stoull(argv[1])};
  HttpTimings timings;
  timings.tick = std::chrono::milliseconds(20);
  timings.save_every = std::chrono::milliseconds(std::stoll(argv[2]));
  timings.retry_step = std::chrono::milliseconds(1);
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto result = download_http(
      run, **client, cancel, [](HttpProgress) {}, timings);
  if (!result) {
    std::printf("%s\n", result.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", result->c_str());
  return 0;
}
