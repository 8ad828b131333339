// Entry point: the native-messaging bridge or the desktop program.
#include <cstdio>
#include <span>

#include "bridge/host.h"
#include "core/entry.h"
#include "core/folders.h"
#include "core/setup.h"
#include "core/version.h"
#include "platform/fs.h"

int main(int argc, char** argv) {
  using namespace zuvant;
  const std::span<const char* const> args(argv, static_cast<size_t>(argc));
  if (choose_mode(args) == Mode::bridge) return run_bridge(args);

  const Env env = process_env();
  auto engine = create_engine(env);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return kStartFailure;
  }
  const size_t jobs = (*engine)->jobs.lock()->size();
  const std::string folder = (*engine)->settings.lock()->folder;
  std::fprintf(stderr,
               "%.*s %.*s: set-up loaded %zu jobs from \"%s\" (download folder \"%s\"), "
               "but this build has no window yet.\n",
               static_cast<int>(kProductName.size()), kProductName.data(),
               static_cast<int>(kVersion.size()), kVersion.data(), jobs,
               path_text((*engine)->data_dir).c_str(), folder.c_str());
  return 1;
}
