// The window as a module of its own: the shell (GTK 3 and WebKitGTK) is built as a shared module
// beside the program file and loaded only when the desktop program starts, so that the bridge
// mode never loads the window's libraries. The module has one exported symbol, kShellEntry, a C
// function that hands out the table below when the caller asks for the same interface. What holds
// process-wide state (the single-instance guard, the child processes) stays in the program: the
// module reaches it only through what the program hands to `run` (claim_instance, the hooks),
// never through a copy of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/desktop.h"
#include "shell/shell.h"

namespace zuvant::shell {

// Raised whenever the table or a type that crosses it changes. The module is built with the
// program from the same sources; the check catches a module that is not.
inline constexpr uint32_t kModuleInterface = 3;

struct Module {
  uint32_t interface;   // kModuleInterface of the module's build
  std::string_view version;  // the program version the module was built for
  // shell::run: the window until it closes (shell.h).
  std::expected<int, std::string> (*run)(const AppConfig& config, Hooks hooks,
                                         const ClaimInstance& claim_instance, int argc,
                                         char** argv);
  // The desktop layer over GIO (desktop_gio.h).
  std::unique_ptr<Desktop> (*make_desktop)();
};

// The name of the module's one exported symbol, of type ModuleEntry.
inline constexpr char kShellEntry[] = "zuvant_shell_module";
// Returns the module's table, or null when `interface` is not the one the module was built for.
using ModuleEntry = const Module* (*)(uint32_t interface);

}  // namespace zuvant::shell
