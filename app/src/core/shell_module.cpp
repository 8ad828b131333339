#include "core/shell_module.h"

#include <cstdio>

#include "core/entry.h"

#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/library.h"
#include "platform/program.h"
#include "update/semver.h"
#include "util/version.h"

namespace zuvant {

// The updater looks for the entry by the name that util knows it by.
static_assert(std::string_view(shell::kShellEntry) == std::string_view(kShellModuleEntry));

namespace {

// Why the module was refused, as the text after its path says it.
std::string refusal_text(const LibraryProblem& problem) {
  switch (problem.kind) {
    case LibraryProblem::Kind::NotAbsolute:
      return "not an absolute path";
    case LibraryProblem::Kind::SymbolicLink:
      return "a symbolic link, not the module itself";
    case LibraryProblem::Kind::Unreadable:
      return problem.error.text();
    case LibraryProblem::Kind::NotRegularFile:
      return "not a regular file";
    case LibraryProblem::Kind::ForeignOwner:
      return "owned by another user";
    case LibraryProblem::Kind::WritableByOthers:
      return "writable by other users";
    case LibraryProblem::Kind::NotLoadable:
      break;
    case LibraryProblem::Kind::NoEntry:
      return std::string("has no entry ") + shell::kShellEntry;
  }
  return problem.loader_text.empty() ? "cannot be loaded" : problem.loader_text;
}

}  // namespace

std::expected<const shell::Module*, std::string> load_shell_module(
    const std::filesystem::path& path, std::string_view version) {
  auto entry = load_library_entry(path, shell::kShellEntry);
  if (!entry) {
    return std::unexpected("the window module " + path.string() + ": " +
                           refusal_text(entry.error()));
  }
  const auto get = reinterpret_cast<shell::ModuleEntry>(*entry);
  const shell::Module* module = get(shell::kModuleInterface);
  if (!module || module->interface != shell::kModuleInterface) {
    return std::unexpected("the window module " + path.string() +
                           " was built for another interface");
  }
  if (module->version != version) {
    return std::unexpected("the window module " + path.string() + " is of version " +
                           std::string(module->version) + ", not " + std::string(version));
  }
  return module;
}

std::expected<const shell::Module*, std::string> load_shell_module() {
  const auto program = current_exe();
  if (!program || !program->has_parent_path()) {
    return std::unexpected(std::string("the program's own file cannot be found"));
  }
  return load_shell_module(shell_module_path(*program, kVersion), kVersion);
}

bool is_shell_module_name(std::string_view name) {
  if (!name.starts_with(kShellModulePrefix) || !name.ends_with(kShellModuleSuffix)) return false;
  if (name.size() < kShellModulePrefix.size() + kShellModuleSuffix.size()) return false;
  const auto version =
      name.substr(kShellModulePrefix.size(),
                  name.size() - kShellModulePrefix.size() - kShellModuleSuffix.size());
  return parse_semver(version).has_value();
}

void remove_other_shell_modules(const std::filesystem::path& folder, std::string_view version) {
  const auto names = list_folder(folder);
  if (!names) return;
  const std::string own = shell_module_name(version);
  for (const auto& name : *names) {
    if (name == own || !is_shell_module_name(name)) continue;
    const auto path = folder / name;
    if (is_plain_file(path)) remove_file(path);
  }
}

void remove_update_leftovers(const std::filesystem::path& folder, std::string_view program_name) {
  const auto names = list_folder(folder);
  if (!names) return;
  for (const auto& name : *names) {
    // The temporary file's name holds its target's: ".<target>.update-XXXXXX".
    const size_t mark = name.rfind(".update-");
    if (mark == std::string::npos || mark == 0) continue;
    const std::string_view target = std::string_view(name).substr(1, mark - 1);
    if (target != program_name && !is_shell_module_name(target)) continue;
    if (!is_put_file_temporary(name, target)) continue;
    const auto path = folder / name;
    if (is_plain_file(path)) remove_file(path);
  }
}

int run_module_check(const std::filesystem::path& path) {
  const auto module = load_shell_module(path, kVersion);
  if (!module) {
    std::fprintf(stderr, "Zuvant Downloader: %s\n", module.error().c_str());
    return kStartFailure;
  }
  std::printf("%.*s\n", static_cast<int>((*module)->version.size()), (*module)->version.data());
  return std::fflush(stdout) == 0 ? 0 : kStartFailure;
}

}  // namespace zuvant
