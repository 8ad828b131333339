#include "platform/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"
#include "platform/io.h"

namespace zuvant {

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// A new file beside `program`, open for writing; its path in `tmp`.
int create_beside(const std::filesystem::path& program, std::string& tmp) {
  const auto dir = program.parent_path();
  tmp = ((dir.empty() ? std::filesystem::path(".") : dir) /
         ("." + program.filename().string() + ".update-XXXXXX"))
            .string();
  return ::mkostemp(tmp.data(), O_CLOEXEC);
}

}  // namespace

std::expected<void, std::string> check_replaceable(const std::filesystem::path& program) {
  if (program.empty()) return std::unexpected(std::string("The program file is not known"));
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return std::unexpected("The program file cannot be found: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("The program file is not a regular file"));
  }
  std::string tmp;
  const int fd = create_beside(program, tmp);
  if (fd < 0) return std::unexpected("The program file cannot be replaced: " + errno_text(errno));
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

std::expected<void, std::string> replace_program(const std::filesystem::path& program,
                                                 std::string_view bytes) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("The program file cannot be found"));
  }
  // The old permissions, made executable for the owner at least; no set-id bits.
  const mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IXUSR;
  std::string tmp;
  const int fd = create_beside(program, tmp);
  if (fd < 0) return std::unexpected("The program file cannot be replaced: " + errno_text(errno));
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), program.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected("The new program could not be written: " + errno_text(err));
  }
  // The rename itself reaches the disk with the folder.
  const auto dir = program.parent_path();
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace zuvant
