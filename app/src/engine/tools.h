// Where the external programs that site downloads use (yt-dlp, ffmpeg) are found.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/env.h"

namespace zuvant {

// The first regular executable file named `name` in: the folder of `program_file` (the running
// program), its "tools" and "resources" folders, each absolute folder of PATH in order, then
// ~/.local/bin. Empty and relative PATH entries are skipped, so that nothing in the working folder
// is ever taken.
std::optional<std::filesystem::path> find_tool(
    std::string_view name, const Env& env,
    const std::optional<std::filesystem::path>& program_file);

}  // namespace zuvant
