// The window module beside the program file: found by the program's own path and loaded when the
// desktop program starts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/module.h"

namespace zuvant {

// Loads the module of the running version beside the running program file and checks that it
// was built for this program's interface and version. The error text names the cause.
std::expected<const shell::Module*, std::string> load_shell_module();
// The same for the module at `path`, expected to be of `version`.
std::expected<const shell::Module*, std::string> load_shell_module(
    const std::filesystem::path& path, std::string_view version);

// The program's check mode: loads the window module at `path` as the program's own (built for this
// program's interface and version), prints its version on standard output and returns 0; or says
// why not on standard error and returns kStartFailure. Nothing else is read or written: no data
// folder, guard, inbox or browser registration.
int run_module_check(const std::filesystem::path& path);

}  // namespace zuvant
