// The process environment and the user's standard folders.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zuvant {

// Looks up one environment variable; a variable that is present counts as set even when empty.
using Env = std::function<std::optional<std::string>(const std::string& name)>;

// The real process environment.
Env process_env();

// The user's home folder: $HOME when it is an absolute path, else the password database's entry.
std::optional<std::filesystem::path> home_dir(const Env& env);

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> user_data_home(const Env& env);

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> user_config_home(const Env& env);

// The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs in the configuration folder,
// else ~/Downloads when that folder exists.
std::optional<std::filesystem::path> user_download_dir(const Env& env);

// The running program file.
std::optional<std::filesystem::path> current_exe();

}  // namespace zuvant
