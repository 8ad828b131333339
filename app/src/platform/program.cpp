/*
 * Puts a file in place whole or not at all. create_beside makes a uniquely named, close-on-exec
 * file in the target's own folder. write_beside fills it, flushes it and sets its mode, and
 * replace_with renames it over the target and then flushes the folder. put_file chains those two
 * and removes the temporary when the rename fails. check_replaceable probes the folder by creating
 * and removing such a file, and link_beside reuses the same naming for a hard link.
 */
#include "platform/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs.h"
#include "platform/io.h"

namespace zuvant {

namespace {

constexpr std::string_view kTemporaryMark = ".update-";
constexpr std::string_view kTemporaryLetters = "XXXXXX";

// A new file beside `program`, open for writing; its path in `tmp`.
int create_beside(const std::filesystem::path& program, std::string& tmp) {
  const auto dir = program.parent_path();
  // For "/opt/zuv" this gives "/opt/.zuv.update-XXXXXX". An empty parent, as for a bare "zuv",
  // means the current folder: "./.zuv.update-XXXXXX".
  tmp = ((dir.empty() ? std::filesystem::path(".") : dir) /
         ("." + program.filename().string() + std::string(kTemporaryMark) +
          std::string(kTemporaryLetters)))
            .string();
  // mkostemp overwrites the six X's inside tmp's own buffer and creates the file exclusively; it
  // returns -1 with errno set on failure.
  return ::mkostemp(tmp.data(), O_CLOEXEC);
}

}  // namespace

std::expected<void, ProgramFileProblem> check_replaceable(const std::filesystem::path& program) {
  using Kind = ProgramFileProblem::Kind;
  if (program.empty()) return std::unexpected(ProgramFileProblem{Kind::NotKnown, {}});
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(program.c_str(), &st) != 0) {
    return std::unexpected(ProgramFileProblem{Kind::NotFound, last_system_error()});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ProgramFileProblem{Kind::NotRegularFile, {}});
  std::string tmp;
  const int fd = create_beside(program, tmp);
  if (fd < 0) return std::unexpected(ProgramFileProblem{Kind::FolderRefuses, last_system_error()});
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

std::optional<mode_t> program_mode(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The 0777 mask drops the set-id and sticky bits; owner read and execute are then added. For
  // example, 0640 becomes 0740.
  return (st.st_mode & 0777) | S_IRUSR | S_IXUSR;
}

std::expected<std::filesystem::path, SystemError> write_beside(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               mode_t mode,
                                                               const CreatedFn& created) {
  std::string tmp;
  const int fd = create_beside(path, tmp);
  if (fd < 0) return std::unexpected(last_system_error());
  if (created) {
    // Runs before any byte is written; a refusal removes the empty file.
    if (auto told = created(std::filesystem::path(tmp)); !told) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(told.error());
    }
  }
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
  // Captured at once, before close can change errno.
  int err = errno;
  // A close error counts only when every earlier step succeeded, so the first error is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(SystemError{err});
  }
  return std::filesystem::path(tmp);
}

std::expected<std::filesystem::path, SystemError> link_beside(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A fresh name from mkostemp, whose empty file gives way to the link; should another take the
    // name in between, the link fails and another name is tried.
    std::string tmp;
    const int fd = create_beside(path, tmp);
    if (fd < 0) return std::unexpected(last_system_error());
    ::close(fd);
    ::unlink(tmp.c_str());
    // link never overwrites, so a name taken since the unlink fails with EEXIST and the loop tries
    // again, at most 100 times.
    if (::link(path.c_str(), tmp.c_str()) == 0) return std::filesystem::path(tmp);
    if (errno != EEXIST) return std::unexpected(last_system_error());
  }
  return std::unexpected(SystemError{EEXIST});
}

std::expected<void, SystemError> replace_with(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_system_error());
  // The rename itself reaches the disk with the folder.
  const auto dir = to.parent_path();
  // A failure to open or flush the folder is ignored, because the rename has already taken effect.
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, SystemError> put_file(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode) {
  auto tmp = write_beside(path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto moved = replace_with(*tmp, path); !moved) {
    ::unlink(tmp->c_str());
    return moved;
  }
  return {};
}

void end_process(int code) {
  // _exit flushes nothing itself, so all open output streams are flushed first.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace zuvant
