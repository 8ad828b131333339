/*
 * Loads and vets the window module. load_library_entry checks the file and finds its entry symbol,
 * and that entry is then called with this program's interface number. The returned module is
 * accepted only if it reports the same interface and version. The form without arguments finds the
 * module beside the running program for kVersion. run_module_check uses the path form for the
 * check mode, printing either the version or the reason for refusal.
 */
#include "core/shell_module.h"

#include <cstdio>

#include "core/entry.h"

#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/library.h"
#include "platform/program.h"
#include "util/version.h"

namespace zuvant {

// The updater looks for the entry by the name that util knows it by.
static_assert(std::string_view(shell::kShellEntry) == std::string_view(kShellModuleEntry));

namespace {

// Why the module was refused, as the text after its path says it.
std::string refusal_text(const LibraryProblem& problem) {
  // Each refusal kind maps to a short phrase. NotLoadable falls through to the loader's own text,
  // or to a fixed phrase when that text is empty.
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
  // A null module or a different interface number refuses the module before its version is read.
  if (!module || module->interface != shell::kModuleInterface) {
    return std::unexpected("the window module " + path.string() +
                           " was built for another interface");
  }
  // The version must match exactly; any other version is refused, and both versions are named in
  // the error.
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

int run_module_check(const std::filesystem::path& path) {
  const auto module = load_shell_module(path, kVersion);
  if (!module) {
    std::fprintf(stderr, "Zuvant Downloader: %s\n", module.error().c_str());
    return kStartFailure;
  }
  // The version is a string_view with no terminator, so its length is passed to printf.
  std::printf("%.*s\n", static_cast<int>((*module)->version.size()), (*module)->version.data());
  // A failed flush of standard output turns the result into kStartFailure even though the module
  // loaded.
  return std::fflush(stdout) == 0 ? 0 : kStartFailure;
}

}  // namespace zuvant
