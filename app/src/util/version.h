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

// The function that a window module exports and the program looks up: it hands out the module's
// table (shell/module.h).
inline constexpr char kShellModuleEntry[] = "zuvant_shell_module";

// The program's own arguments for an update. "--check-module <path>": load the window module at
// <path>, print its version and end, touching nothing else (the updater asks a new program so
// before it installs it). "--update-restart": this start is the restart into a newly installed
// program, which tells the program that installed it over its start channel that it runs.
inline constexpr std::string_view kCheckModuleArgument = "--check-module";
inline constexpr std::string_view kUpdateRestartArgument = "--update-restart";
// The two lines of that channel: the restarted program's word that it runs, and the installing
// program's answer once it has let go of the old program.
inline constexpr std::string_view kUpdateStarted = "started";
inline constexpr std::string_view kUpdateConfirmed = "confirmed";

}  // namespace zuvant
