// Replacing the running program's file, and ending the process.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zuvant {

// Whether `program` can be replaced by replace_program: it is a regular file and its folder
// takes a new file (tried for real with a file that is removed again). The error text says why not.
std::expected<void, std::string> check_replaceable(const std::filesystem::path& program);

// Replaces `program` with `bytes`: the new file is written beside it under a new name, flushed
// to the disk, made executable with the old file's permissions, then renamed over it. The
// running file itself is never written to; on any failure the old file stays as it was.
std::expected<void, std::string> replace_program(const std::filesystem::path& program,
                                                 std::string_view bytes);

// The permissions that replace_program gives the new program: the old file's, readable and
// executable for the owner at least, never set-id.
std::expected<mode_t, std::string> program_mode(const std::filesystem::path& program);

// Puts `bytes` at `path` whole or not at all, with `mode`: written to a private new file in the
// same folder, flushed to the disk, then renamed into place (replacing a file of that name), and
// the folder flushed. On failure nothing is left behind. The error text names the cause.
std::expected<void, std::string> put_file(const std::filesystem::path& path,
                                          std::string_view bytes, mode_t mode);

// Ends the process at once with `code`, after flushing the standard streams. Nothing else runs:
// no exit handlers, no destructors of other threads' objects.
[[noreturn]] void end_process(int code);

}  // namespace zuvant
