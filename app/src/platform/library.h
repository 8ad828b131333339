// Loading a shared module of the program's own from a known path.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/error.h"

namespace zuvant {

// Why a module was not loaded.
struct LibraryProblem {
  enum class Kind {
    NotAbsolute,
    SymbolicLink,
    Unreadable,  // it cannot be opened or looked at (`error` says why)
    NotRegularFile,
    ForeignOwner,  // owned by neither this user nor root
    WritableByOthers,
    NotLoadable,  // the loader refused it (`loader_text` says why, when it said anything)
    NoEntry,      // it has no symbol of the name asked for
  };
  Kind kind = Kind::NotLoadable;
  SystemError error;
  std::string loader_text;
};

// Loads the shared module at `path` (an absolute path; no search path is ever used) and returns
// the address of its symbol `entry`. The module is refused unless it is a regular file (not a
// link), owned by this user or by root and writable by no one else: whoever may change it could
// run code as this user. The checks are made on the open file, and that same file is loaded. The
// module stays loaded for the life of the process.
std::expected<void*, LibraryProblem> load_library_entry(const std::filesystem::path& path,
                                                        const char* entry);

}  // namespace zuvant
