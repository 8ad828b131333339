// The window module's entry: the one symbol that the module exports (see shell/module.version).
#include "shell/module.h"

#include "shell/desktop_gio.h"
#include "util/version.h"

extern "C" __attribute__((visibility("default"))) const zuvant::shell::Module* zuvant_shell_module(
    uint32_t interface) {
  using namespace zuvant;
  if (interface != shell::kModuleInterface) return nullptr;
  static const shell::Module table{shell::kModuleInterface, kVersion, &shell::run,
                                   &shell::make_desktop};
  return &table;
}
