// The choice between the program's two modes.
#pragma once

#include <span>
#include <string_view>

namespace zuvant {

enum class Mode { Desktop, Bridge, CheckModule };

// Bridge mode when a browser starts the program as its native-messaging host: some argument
// after the program path begins with "chrome-extension://". The check mode of an update when the
// arguments are exactly kCheckModuleArgument and a path (util/version.h).
Mode choose_mode(std::span<const char* const> argv);

// The exit code of a start that failed.
inline constexpr int kStartFailure = 101;

}  // namespace zuvant
