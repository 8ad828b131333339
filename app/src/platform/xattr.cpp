/*
 * Reads and writes extended attributes with the l-calls, which act on a symbolic link itself, not
 * on its target.
 */
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <vector>

namespace zuvant {

bool set_file_attribute(const std::filesystem::path& path, const std::string& name,
                        std::string_view value) {
  return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::optional<std::string> file_attribute(const std::filesystem::path& path,
                                          const std::string& name) {
  // A first call without a buffer asks only for the size. If the value grows before the second
  // call, that call fails and nothing is returned.
  const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<size_t>(got));
  return value;
}

}  // namespace zuvant
