// Open files for positioned writes, and the file operations of the downloads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zuvant {

// One open file descriptor, closed with the object. Several of them may be open on one file.
class File {
 public:
  // Opens an existing file for writing only: never creates, never truncates.
  static std::expected<File, SystemError> open_for_writing(const std::filesystem::path& path);
  // Opens a file for writing, creating it when missing; `truncate` empties it.
  static std::expected<File, SystemError> create(const std::filesystem::path& path, bool truncate);
  static std::expected<File, SystemError> open_for_reading(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Sets the length to `size` and reserves the disk space for all of it, so that a full disk is
  // reported here rather than by a later write. Where the file system cannot reserve space, the
  // length alone is set. On failure the file is left empty, holding no blocks: a reservation
  // that stopped part-way must not keep what it got of a full disk.
  std::expected<void, SystemError> reserve(uint64_t size);
  // Writes the data that the file holds to the disk.
  bool flush_data();
  void close();
  int fd() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A write lock on a file, held through an open file description of its own for as long as the
// object lives: while it is held, taking it again for the same file (from this process or
// another, through any name of the file) is refused. It keeps out only those who take it too;
// reads and writes through other descriptors go on.
class FileLock {
 public:
  // Opens the file for writing, creating it when missing (never emptying it), and locks it
  // without waiting. EWOULDBLOCK when another lock holds it; the file's content is untouched.
  static std::expected<FileLock, SystemError> take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // Whether taking the lock made the file.
  bool created() const { return created_; }
  // Gives the lock up now rather than with the object.
  void release();

 private:
  FileLock(int fd, bool created) : fd_(fd), created_(created) {}
  int fd_ = -1;
  bool created_ = false;
};

// Writes all of `bytes` at `offset` by positioned writes that do not move a shared position;
// the first system error otherwise. A write that takes no bytes is an error (EIO).
std::expected<void, SystemError> write_at(const File& file, std::string_view bytes,
                                          uint64_t offset);

// The size of a file (following links); nothing when its metadata cannot be read.
std::optional<uint64_t> file_size(const std::filesystem::path& path);

// The disk space that the file holds (its allocated blocks, not its length); nothing when its
// metadata cannot be read.
std::optional<uint64_t> allocated_size(const std::filesystem::path& path);

// The bytes that an ordinary user may still write on the file system that holds `path`;
// nothing when the file system cannot tell.
std::optional<uint64_t> free_disk_space(const std::filesystem::path& path);

// True when any entry (a dangling link included) has this name.
bool entry_exists(const std::filesystem::path& path);

// Renames `from` to `to` unless an entry named `to` exists; the system error otherwise (EEXIST
// when `to` is taken). Falls back to a hard link and unlink where the file system cannot rename
// without replacing, and to a plain rename where it has no hard links either.
std::expected<void, SystemError> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

// Cuts a file to length 0, which gives back every block that it holds; false when it could not.
bool empty_file(const std::filesystem::path& path);

// Removes a file (never a folder); false when it could not be removed.
bool remove_file(const std::filesystem::path& path);

}  // namespace zuvant
