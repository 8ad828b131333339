// A next release of the program for the update tests that run without a display: built with the
// next version, it answers the real check mode with a real window module, and when started as the
// restart of an update it writes down how it was started, tells the installing program that it
// runs, as the program's set-up does, and ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "core/app.h"
#include "core/entry.h"
#include "core/shell_module.h"
#include "platform/process.h"
#include "platform/program.h"
#include "util/version.h"

using namespace zuvant;

namespace {

std::string link_of(const std::string& path) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(path, ec);
  return ec ? "?" : target.string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<size_t>(argc));
  if (choose_mode(args) == Mode::CheckModule) return run_module_check(args[2]);
  if (argc != 2 || std::string_view(argv[1]) != kUpdateRestartArgument) return 2;
  UniqueFd channel = take_start_channel();
  const auto dir = std::filesystem::path(argv[0]).parent_path();
  {
    std::ofstream out(dir / "started", std::ios::app);
    out << "started " << kVersion << "\n";
    out << "stdin " << link_of("/proc/self/fd/0") << "\n";
    out << "stdout " << link_of("/proc/self/fd/1") << "\n";
    if (::getsid(0) == ::getpid()) out << "own session\n";
    if (std::filesystem::exists(dir / "data" / "guard-released")) out << "guard released\n";
    if (std::filesystem::exists(shell_module_path(argv[0], kVersion))) out << "module beside\n";
    if (channel.valid()) out << "channel\n";
  }
  confirm_update_start(channel, std::chrono::seconds(20));
  std::ofstream(dir / "started", std::ios::app) << "answered\n";
  return 0;
}
