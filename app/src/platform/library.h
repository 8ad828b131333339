// Loading a shared module of the program's own from a known path.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zuvant {

// Loads the shared module at `path` (an absolute path; no search path is ever used) and returns
// the address of its symbol `entry`. The module is refused unless it is a regular file (not a
// link), owned by this user or by root and writable by no one else: whoever may change it could
// run code as this user. The checks are made on the open file, and that same file is loaded. The
// module stays loaded for the life of the process. The error text says why it could not be used.
std::expected<void*, std::string> load_library_entry(const std::filesystem::path& path,
                                                     const char* entry);

}  // namespace zuvant
