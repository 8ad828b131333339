/*
 * Finds the home, data, configuration and download folders from an Env lookup, so a caller can
 * pass any environment. Each variable counts only when it holds an absolute path; otherwise the
 * next source is tried. The download folder comes from the user-dirs.dirs file in the
 * configuration folder, then from an existing ~/Downloads.
 */
#include "platform/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/fs.h"
#include "util/text.h"

namespace zuvant {

namespace {

std::optional<std::filesystem::path> absolute_var(const Env& env, const std::string& name) {
  auto v = env(name);
  // An empty value or a relative one such as "foo" is treated as unset.
  if (v && !v->empty() && (*v)[0] == '/') return path_from_text(*v);
  return std::nullopt;
}

// The value of one line `XDG_DOWNLOAD_DIR="$HOME/yyy"` or `XDG_DOWNLOAD_DIR="/yyy"`, the two
// forms that user-dirs.dirs allows; yyy is shell-escaped with backslashes.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text,
                                                     const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::optional<std::filesystem::path> found;
  for (std::string_view line : text_lines(text)) {
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    // Needs an opening quote and at least one more character; rfind then picks the last quote on
    // the line as the closing one.
    if (line.size() < 2 || line[0] != '"') continue;
    const size_t close = line.rfind('"');
    // Only the opening quote was found, so the value is unterminated.
    if (close == 0) continue;
    std::string_view raw = line.substr(1, close - 1);
    std::string value;
    bool relative_to_home = false;
    if (raw.starts_with("$HOME")) {
      relative_to_home = true;
      raw.remove_prefix(5);
      // "$HOMEfoo" is rejected: after $HOME only a slash or the end of the value may follow.
      if (!raw.empty() && raw[0] != '/') continue;
    } else if (raw.empty() || raw[0] != '/') {
      continue;
    }
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    auto p = path_from_text(value);
    if (!p) continue;
    // The last assignment wins, as when the file is read by a shell.
    found = relative_to_home ? home / p->relative_path() : *p;
  }
  return found;
}

}  // namespace

Env process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::filesystem::path> home_dir(const Env& env) {
  if (auto home = absolute_var(env, "HOME")) return home;
  // If the entry does not fit this buffer, getpwuid_r fails and the result is nullopt.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_home(const Env& env) {
  if (auto d = absolute_var(env, "XDG_DATA_HOME")) return d;
  if (auto home = home_dir(env)) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_home(const Env& env) {
  if (auto d = absolute_var(env, "XDG_CONFIG_HOME")) return d;
  if (auto home = home_dir(env)) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_download_dir(const Env& env) {
  const auto home = home_dir(env);
  // A home is required even when user-dirs.dirs names an absolute folder, because $HOME forms in
  // the file need it.
  if (!home) return std::nullopt;
  if (auto config = user_config_home(env)) {
    if (auto text = read_file(*config / "user-dirs.dirs")) {
      if (auto dir = parse_user_dirs(*text, *home)) return dir;
    }
  }
  const auto downloads = *home / "Downloads";
  struct stat st {};
  // stat follows symlinks, so a link to a folder counts too.
  if (::stat(downloads.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return downloads;
  return std::nullopt;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Fails where /proc is not mounted.
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace zuvant
