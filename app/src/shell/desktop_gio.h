// The desktop through GIO: files, folders and web addresses open with the user's default handler
// (as xdg-open does), and a file is shown in its folder by the file manager over D-Bus.
#pragma once

#include <memory>

#include "shell/desktop.h"

namespace zuvant::shell {

// The work is done on the global default main context (the event loop's), from whichever thread
// the call comes; nothing is waited for and no failure is reported.
std::unique_ptr<Desktop> make_desktop();

}  // namespace zuvant::shell
