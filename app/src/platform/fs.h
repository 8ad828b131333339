// File-system helpers over POSIX calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace zuvant {

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` atomically: the content goes to a new file in the same folder, is flushed to
// the disk and then renamed over the old file, so a cut-short write never leaves a broken file.
// The first system error otherwise, with the old file left as it was.
[[nodiscard]] std::expected<void, SystemError> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view content,
                                                                 mode_t mode = 0600);

// Writes `content` as a new file that only the user can read and write: an old entry of that
// name is removed first and a link is never followed. On any failure no file is left.
bool write_new_private_file(const std::filesystem::path& path, std::string_view content);

// The content of a regular file of at most `max_bytes` (a link is not followed, a pipe is never
// waited on); nothing when it is not such a file or cannot be read whole.
std::optional<std::string> read_plain_file(const std::filesystem::path& path, size_t max_bytes);

// True when the path's metadata can be read (following links).
bool file_exists(const std::filesystem::path& path);

// Moves an unusable saved file aside as "<name>.broken", replacing an older one.
void keep_broken(const std::filesystem::path& path);

// Creates a folder and its missing parents, each folder made here private to the user; true when
// the folder exists afterwards.
bool make_private_dir(const std::filesystem::path& path);

// Creates a folder and its missing parents with the permissions that the umask leaves. ENOTDIR
// when the path or a parent is not a folder.
std::expected<void, SystemError> make_dirs(const std::filesystem::path& path);

// The working folder; nothing when it cannot be read.
std::optional<std::filesystem::path> working_folder();

// A relative path put under the working folder (an absolute one stays as it is); nothing for an
// empty path or when the working folder cannot be read.
std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// Renames `from` to `to`, replacing an entry named `to`; false when it could not be renamed.
bool rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// A path from text; text holding a NUL byte names no path.
std::optional<std::filesystem::path> path_from_text(std::string_view text);

// The names in a folder (without "." and ".."), or nothing when it cannot be listed. An empty
// path lists the working folder.
std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& dir);

// True when the path names a regular file itself (a symbolic link does not count).
bool is_plain_file(const std::filesystem::path& path);

// Which file a name stands for: its device and inode. Another file made later under the same name
// has another identity (as long as the first one exists, or its inode is not reused).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file that `path` names itself (a symbolic link is not followed);
// nothing for a link, a folder, anything else or a name that does not exist.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Removes the name `path` when it still names the regular file `identity` (a symbolic link is
// not followed); whether it was removed. A link, a folder or another file of that name stays.
bool remove_file_if_same(const std::filesystem::path& path, const FileIdentity& identity);

// True when the path (following links) names a regular file with an execute permission bit.
bool is_executable_file(const std::filesystem::path& path);

// The extension of a path's last component, in Unicode lower case: the text after its last dot;
// none when the name has no dot or only a leading one.
std::string file_extension(std::string_view path);

// Whether files of this extension (lower-cased) are programs, scripts, installers or launchers.
bool blocked_extension(std::string_view ext);

// Whether `path` is never to be opened with its default program, since that would run it, but
// only shown in its folder: its extension is blocked, or it is an executable file.
bool never_open(const std::filesystem::path& path);

// Two path texts name the same path component by component: doubled or trailing separators and
// "." components make no difference.
bool same_path(std::string_view a, std::string_view b);
// One text for all the texts of one path in the sense of same_path: two texts give the same key
// exactly when same_path holds.
std::string path_key(std::string_view path);

// What a folder is on the disk, as one text: the real path of its deepest part that exists
// (symbolic links and ".." resolved by the system), followed by the rest with "." and ".."
// worked out as text, so a folder that does not exist yet is known by its nearest existing
// parent. Two spellings of one folder ("real", "link" to it, "real/../real") give one key; two
// folders give two keys. A relative text stands under the working folder. Touches the disk:
// callers resolve each folder text once and keep the key.
std::string folder_key(std::string_view folder);

// Folder texts with their keys (folder_key), each text resolved once.
class FolderKeys {
 public:
  // Resolves the texts that it does not know yet.
  void learn(std::span<const std::string> folders);
  // The key of a text learnt before; nothing for another.
  const std::string* find(const std::string& folder) const;

 private:
  std::unordered_map<std::string, std::string> keys_;
};

// A path as UTF-8 text, with each ill-formed sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// When an entry's content was last written and when the entry itself last changed (a rename
// counts), without following a link; nothing when its metadata cannot be read.
struct EntryTimes {
  std::chrono::system_clock::time_point modified;
  std::chrono::system_clock::time_point changed;
};
std::optional<EntryTimes> entry_times(const std::filesystem::path& path);

// Makes a new folder inside `parent` whose name is `prefix` and six letters or digits, private to
// the user, and never one that exists already: the folder is this call's alone. Its name.
std::expected<std::string, SystemError> make_unique_folder(const std::filesystem::path& parent,
                                                           std::string_view prefix);

// True when the path names a folder itself (a symbolic link to one does not count).
bool is_plain_folder(const std::filesystem::path& path);

// Removes the folder `name` (one component) inside `parent` with everything in it. A symbolic link
// inside is removed as a link, never followed; a link in the place of the folder itself is left
// alone. True once no folder of that name is left; false when something of it stayed, or when the
// entry is not a folder.
bool remove_folder_tree(const std::filesystem::path& parent, std::string_view name);

}  // namespace zuvant
