#include "core/entry.h"

namespace zuvant {

Mode choose_mode(std::span<const char* const> argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] && std::string_view(argv[i]).starts_with("chrome-extension://"))
      return Mode::Bridge;
  }
  return Mode::Desktop;
}

}  // namespace zuvant
