// The files that an update writes or leaves beside the program, known by record: the updater
// notes each one in a small file of the program's own (in its data folder), by its path and the
// identity it has, as soon as it exists; the next start of the program removes exactly those noted
// files that are still the ones noted, and then the record. A file that the updater did not note
// is never removed, whatever its name.
//
// The record holds one line per file: its device and inode in decimal, then its path's bytes in
// hexadecimal, separated by single spaces.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace zuvant {

// The record's name in the program's data folder.
inline constexpr std::string_view kUpdateRecordName = "update-files";

struct NotedFile {
  std::filesystem::path path;
  FileIdentity identity;

  bool operator==(const NotedFile&) const = default;
};

// The files noted in `record`; none when there is no record. Lines that cannot be read are
// skipped.
std::vector<NotedFile> read_update_record(const std::filesystem::path& record);

// Notes that `path` names the file `identity` (it may be put there later by a rename), in
// addition to what the record holds, replacing an earlier note of that path. The record is
// replaced whole or not at all.
std::expected<void, SystemError> note_update_file(const std::filesystem::path& record,
                                                  const std::filesystem::path& path,
                                                  const FileIdentity& identity);

// Notes the regular file that `path` names now (ENOENT for anything else).
std::expected<void, SystemError> note_update_file(const std::filesystem::path& record,
                                                  const std::filesystem::path& path);

// Drops the note of `path`, after the updater removed or moved that file itself; the record goes
// when it notes nothing more. Failures are ignored: a note of a file that is gone removes nothing.
void forget_update_file(const std::filesystem::path& record, const std::filesystem::path& path);

// Removes each noted file that is still the file noted (a regular file of that identity; a link
// is not followed), except those at the paths in `keep` (the running program file and its
// module), and then the record itself. Nothing else is touched; failures are ignored.
void remove_noted_update_files(const std::filesystem::path& record,
                               std::span<const std::filesystem::path> keep);

}  // namespace zuvant
