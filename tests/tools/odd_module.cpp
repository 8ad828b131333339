// Window modules that the program must refuse: one built for another interface (it hands out no
// table for the program's), one built for another version.
#include "shell/module.h"

extern "C" __attribute__((visibility("default"))) const zuvant::shell::Module* zuvant_shell_module(
    uint32_t interface) {
#ifdef ODD_MODULE_OTHER_INTERFACE
  (void)interface;
  return nullptr;
#else
  static const zuvant::shell::Module table{interface, "0.0.1", nullptr, nullptr};
  return &table;
#endif
}
