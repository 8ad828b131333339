// zuvant-fetch [--parts N] URL TARGET: one plain-file download through the engine's own path,
// for benchmarks and by hand. Prints the final path (exit 0) or the error text (exit 1). Ctrl-C
// pauses: the partial file and its record stay, and the next run with the same target resumes.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/setup.h"
#include "engine/http_download.h"

namespace {

std::atomic<bool>* g_cancel = nullptr;

void on_interrupt(int) {
  if (g_cancel) g_cancel->store(true);
}

int usage() {
  std::fprintf(stderr, "usage: zuvant-fetch [--parts N] URL TARGET\n");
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

  auto result =
      download_http(HttpRun{url, target, {}, parts}, **client, cancel, [](HttpProgress) {});
  if (!result) {
    const bool paused = result.error().kind == HttpErrorKind::Cancelled;
    std::printf("%s\n", paused ? "paused" : result.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", result->c_str());
  return 0;
}
