#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zuvant {

inline constexpr std::string_view kProductName = "Zuvant Downloader";

// This source tree's version. The build reads it from here to name the window module.
inline constexpr std::string_view kSourceVersion = "0.3.3";

// The running program's version: kSourceVersion (util/version.cpp). The tests build a next
// release of the program from the same sources by linking another definition, so that an update
// can be tested with real programs.
extern const std::string_view kVersion;

// The file name of the window module of `version`, which lies beside the program file.
inline constexpr std::string_view kShellModulePrefix = "zuvant-shell-";
inline constexpr std::string_view kShellModuleSuffix = ".so";
inline std::string shell_module_name(std::string_view version) {
  return std::string(kShellModulePrefix) + std::string(version) + std::string(kShellModuleSuffix);
}
// The module of `version` beside `program`: its folder joined with shell_module_name(version).
inline std::filesystem::path shell_module_path(const std::filesystem::path& program,
                                               std::string_view version) {
  return program.parent_path() / shell_module_name(version);
}

}  // namespace zuvant
