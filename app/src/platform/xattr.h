// Extended attributes of files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zuvant {

// Sets a "user." attribute on a file (never through a symbolic link). False when the file system
// keeps no such attributes or the file cannot be changed.
bool set_file_attribute(const std::filesystem::path& path, const std::string& name,
                        std::string_view value);

// A "user." attribute of a file, nothing when it has none or it cannot be read. For tests only:
// the program writes attributes and never reads them; tests read them back through this.
std::optional<std::string> file_attribute(const std::filesystem::path& path,
                                          const std::string& name);

}  // namespace zuvant
