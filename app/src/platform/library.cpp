/*
 * Opens the module without following a final link, checks the open file's type, owner and write
 * bits, then loads it through /proc/self/fd so the loader reads that same file, and looks up the
 * entry symbol. Each refusal comes back as a LibraryProblem, and the descriptor is closed on every
 * path after a successful open.
 */
#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace zuvant {

std::expected<void*, LibraryProblem> load_library_entry(const std::filesystem::path& path,
                                                        const char* entry) {
  using Kind = LibraryProblem::Kind;
  const auto refuse = [](Kind kind, SystemError error = {}) {
    return std::unexpected(LibraryProblem{kind, error, {}});
  };
  if (!path.is_absolute()) return refuse(Kind::NotAbsolute);
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, which
  // is reported as SymbolicLink; O_NONBLOCK keeps opening a FIFO from blocking before the type
  // check can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return refuse(Kind::SymbolicLink);
    return refuse(Kind::Unreadable, last_system_error());
  }
  struct stat st {};
  std::optional<LibraryProblem> refused;
  if (::fstat(fd, &st) != 0) {
    refused = LibraryProblem{Kind::Unreadable, last_system_error(), {}};
  } else if (!S_ISREG(st.st_mode)) {
    refused = LibraryProblem{Kind::NotRegularFile, {}, {}};
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    refused = LibraryProblem{Kind::ForeignOwner, {}, {}};
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = LibraryProblem{Kind::WritableByOthers, {}, {}};
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(std::move(*refused));
  }
  // Loaded through the descriptor, so that what was checked is what is loaded even if the name
  // is replaced meanwhile.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) {
    const char* error = ::dlerror();
    // With descriptor 7, a message "/proc/self/fd/7: bad header" is trimmed to "bad header" on the
    // next line.
    std::string why = error ? error : "";
    // The loader names the descriptor's path, which says nothing about the module.
    if (why.starts_with(by_fd + ": ")) why.erase(0, by_fd.size() + 2);
    return std::unexpected(LibraryProblem{Kind::NotLoadable, {}, std::move(why)});
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, entry);
  if (!symbol) return refuse(Kind::NoEntry);
  return symbol;
}

}  // namespace zuvant
