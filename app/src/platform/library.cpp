#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zuvant {

std::expected<void*, std::string> load_library_entry(const std::filesystem::path& path,
                                                     const char* entry) {
  const std::string name = path.string();
  const auto fail = [&](const std::string& why) {
    return std::unexpected(name + ": " + why);
  };
  if (!path.is_absolute()) return fail("not an absolute path");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail("a symbolic link, not the module itself");
    return fail(std::strerror(errno));
  }
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    refused = "owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = "writable by other users";
  }
  if (!refused.empty()) {
    ::close(fd);
    return fail(refused);
  }
  // Loaded through the descriptor, so that what was checked is what is loaded even if the name
  // is replaced meanwhile.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) {
    const char* error = ::dlerror();
    std::string why = error ? error : "cannot be loaded";
    // The loader names the descriptor's path; the module's own name is already in front.
    if (why.starts_with(by_fd + ": ")) why.erase(0, by_fd.size() + 2);
    return fail(why);
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, entry);
  if (!symbol) return fail(std::string("has no entry ") + entry);
  return symbol;
}

}  // namespace zuvant
