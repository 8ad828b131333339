// The choice between the program's two modes.
#pragma once

#include <span>
#include <string_view>

namespace zuvant {

enum class Mode { Desktop, Bridge };

// Bridge mode when a browser starts the program as its native-messaging host: some argument
// after the program path begins with "chrome-extension://".
Mode choose_mode(std::span<const char* const> argv);

// The exit code of a start that failed.
inline constexpr int kStartFailure = 101;

}  // namespace zuvant
