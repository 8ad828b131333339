/*
 * Thin wrappers over POSIX and Linux file calls that return SystemError or an empty optional
 * instead of throwing. File owns one descriptor and moves it, leaving -1 behind. FileLock holds an
 * open-file-description lock for as long as its descriptor stays open. Free functions write,
 * measure, rename and remove by path or through a File; several of them retry calls interrupted by
 * a signal (EINTR).
 */
#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace zuvant {

std::expected<File, SystemError> File::open_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_system_error());
  return File(fd);
}

std::expected<File, SystemError> File::create(const std::filesystem::path& path, bool truncate) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) return std::unexpected(last_system_error());
  return File(fd);
}

std::expected<File, SystemError> File::open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_system_error());
  return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, SystemError> File::reserve(uint64_t size) {
  int error = 0;
  // Sizes that off_t cannot hold are refused before the cast, which would otherwise make them
  // negative.
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    error = EFBIG;
  } else if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    error = errno;
  } else if (size != 0) {
    int rc;
    do {
      rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    // Where the file system cannot allocate ahead, the size set by ftruncate stands and the file
    // stays sparse.
    if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) error = errno;
  }
  if (error == 0) return {};
  // Some file systems keep the blocks that a failed reservation got before the disk ran full.
  (void)::ftruncate(fd_, 0);
  return std::unexpected(SystemError{error});
}

void File::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool File::flush_data() {
  return ::fdatasync(fd_) == 0;
}

std::expected<FileLock, SystemError> FileLock::take(const std::filesystem::path& path) {
  // Made here, or there already: a file removed or made between the two opens is tried again.
  int fd = -1;
  bool created = false;
  // Up to 4 attempts. ENOENT from the second open means the file vanished after the exclusive
  // create failed, so the loop tries again; any error other than ENOENT or EEXIST stops it.
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(last_system_error());
  // A lock of the open file description, not of the process: two runs inside one process
  // exclude each other as two processes do.
  struct flock lock {};
  // l_start and l_len stay zero, which locks the whole file however long it grows.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // F_OFD_SETLK does not wait; a lock held elsewhere is reported as EWOULDBLOCK, whichever of
    // EACCES or EAGAIN the kernel gives.
    const int error = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
    ::close(fd);
    return std::unexpected(SystemError{error});
  }
  return FileLock(fd, created);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), created_(other.created_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    created_ = other.created_;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  // Closing the last descriptor of the description ends its lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, SystemError> write_at(const File& file, std::string_view bytes,
                                          uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_system_error());
    }
    // A write of zero bytes would otherwise loop forever.
    if (n == 0) return std::unexpected(SystemError{EIO});
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::optional<uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> allocated_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // st_blocks counts 512-byte units whatever the file system's block size, so this can be below
  // file_size for a sparse file.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::optional<uint64_t> free_disk_space(const std::filesystem::path& path) {
  struct statvfs st {};
  int rc;
  do {
    // An empty path stands for the working folder.
    rc = ::statvfs(path.empty() ? "." : path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  const uint64_t blocks = st.f_bavail;
  const uint64_t size = st.f_frsize;
  // Saturates instead of wrapping: for example, 2^60 blocks of 4096 bytes report the largest
  // uint64_t.
  if (size != 0 && blocks > std::numeric_limits<uint64_t>::max() / size) {
    return std::numeric_limits<uint64_t>::max();
  }
  return blocks * size;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symlink, so a dangling link still counts as an entry.
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, SystemError> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE; any other failure is
  // final.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_system_error());
  // No renaming without replacing here: a hard link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return std::unexpected(SystemError{EEXIST});
  // These errors mean the file system has no hard links, so the code falls back to checking the
  // name and then renaming.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
    return std::unexpected(last_system_error());
  }
  // Neither: the name was free a moment ago, which is the best this file system allows.
  if (entry_exists(to)) return std::unexpected(SystemError{EEXIST});
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(last_system_error());
}

bool empty_file(const std::filesystem::path& path) {
  int rc;
  do {
    // The path is emptied in place; the file keeps its inode, owner and mode.
    rc = ::truncate(path.c_str(), 0);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0;
}

}  // namespace zuvant
