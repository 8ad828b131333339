// Replacing the running program's file, and ending the process.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace zuvant {

// Why a program file cannot be replaced.
struct ProgramFileProblem {
  enum class Kind {
    NotKnown,  // no path was given
    NotFound,  // its metadata cannot be read (`error` says why)
    NotRegularFile,
    FolderRefuses,  // its folder takes no new file (`error` says why)
  };
  Kind kind = Kind::NotKnown;
  SystemError error;

  bool operator==(const ProgramFileProblem&) const = default;
};

// Whether `program` can be replaced by put_file: it is a regular file and its folder takes a new
// file (tried for real with a file that is removed again).
std::expected<void, ProgramFileProblem> check_replaceable(const std::filesystem::path& program);

// The permissions for a new version of `program`: the old file's, readable and executable for
// the owner at least, never set-id. Nothing when it is not a regular file that can be looked at.
std::optional<mode_t> program_mode(const std::filesystem::path& program);

// Puts `bytes` at `path` whole or not at all, with `mode`: written to a private new file in the
// same folder, flushed to the disk, then renamed into place (replacing a file of that name), and
// the folder flushed. A running program file can be replaced this way, as it is never written to
// itself. On failure nothing is left behind and the old file stays as it was.
std::expected<void, SystemError> put_file(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode);

// Told the path of a new file as soon as it exists, before anything is written to it; its
// failure removes the file again and ends the write with that error.
using CreatedFn = std::function<std::expected<void, SystemError>(const std::filesystem::path&)>;

// The first half of put_file: `bytes` in a private new file beside `path`, named as put_file's
// temporary files are, flushed to the disk and given `mode`. Its path; the caller renames it into
// place (replace_with) or removes it. `created`, when given, hears of the file first. On failure
// nothing is left behind.
std::expected<std::filesystem::path, SystemError> write_beside(const std::filesystem::path& path,
                                                               std::string_view bytes, mode_t mode,
                                                               const CreatedFn& created = {});

// A second name for the file `path`, beside it in the form of put_file's temporary files: a hard
// link under a name that did not exist before (never one that did). Its path.
std::expected<std::filesystem::path, SystemError> link_beside(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file of that name, and flushes the folder.
std::expected<void, SystemError> replace_with(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Ends the process at once with `code`, after flushing the standard streams. Nothing else runs:
// no exit handlers, no destructors of other threads' objects.
[[noreturn]] void end_process(int code);

}  // namespace zuvant
