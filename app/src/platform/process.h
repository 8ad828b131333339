// Starting other programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zuvant {

// Starts `program` with `args` (argv[0] included) and does not wait for it. The child runs in a
// session of its own with /dev/null as standard input, output and error, no other inherited
// descriptors and default signal handling, so it outlives the caller and keeps none of the
// caller's pipes open. The working folder and the environment are the caller's. False when the
// program could not be started.
bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace zuvant
