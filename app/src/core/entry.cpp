/*
 * Picks the run mode from the argument list: check mode first, then bridge, and desktop otherwise.
 */
#include "core/entry.h"

#include "util/version.h"

namespace zuvant {

Mode choose_mode(std::span<const char* const> argv) {
  if (argv.size() == 3 && argv[1] && argv[2] && std::string_view(argv[1]) == kCheckModuleArgument) {
    return Mode::CheckModule;
  }
  // Index 0 is the program path, so only the later arguments are tested.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] && std::string_view(argv[i]).starts_with("chrome-extension://"))
      return Mode::Bridge;
  }
  return Mode::Desktop;
}

}  // namespace zuvant
