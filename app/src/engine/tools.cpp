/*
 * Finds an external program by name by building an ordered list of folders (the running program's
 * own folders, then PATH, then ~/.local/bin) and returning the first executable file found in
 * them.
 */
#include "engine/tools.h"

#include <vector>

#include "platform/fs.h"

namespace zuvant {

std::optional<std::filesystem::path> find_tool(
    std::string_view name, const Env& env,
    const std::optional<std::filesystem::path>& program_file) {
  // Order decides: the first folder that holds an executable file of that name wins, so the
  // program's own folders come before PATH.
  std::vector<std::filesystem::path> folders;
  if (program_file && program_file->is_absolute() && program_file->has_parent_path()) {
    const auto dir = program_file->parent_path();
    folders.insert(folders.end(), {dir, dir / "tools", dir / "resources"});
  }
  if (const auto path = env("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // Only absolute entries count; an empty entry (as in "a::b" or a trailing colon) or a
      // relative one is dropped.
      if (entry.starts_with('/')) folders.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const auto home = home_dir(env)) folders.push_back(*home / ".local" / "bin");

  for (const auto& dir : folders) {
    auto candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zuvant
