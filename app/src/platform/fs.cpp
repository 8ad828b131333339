#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>
#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "platform/io.h"
#include "util/text.h"

namespace zuvant {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i) s += kChars[gen() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::expected<void, SystemError> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content, mode_t mode) {
  const auto dir = path.parent_path();
  // A name that starts with the target's and cannot be mistaken for any file the program reads.
  const auto tmp = (dir.empty() ? std::filesystem::path(".") : dir) /
                   ("." + path.filename().string() + ".tmp-" + random_suffix());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return std::unexpected(last_system_error());
  errno = 0;
  const bool ok = write_all(fd.get(), content) && ::fdatasync(fd.get()) == 0 &&
                  ::close(fd.release()) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (ok) return {};
  // A write that took no bytes leaves no error number.
  const SystemError error = errno != 0 ? last_system_error() : SystemError{EIO};
  ::unlink(tmp.c_str());
  return std::unexpected(error);
}

bool write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  if (write_all(fd.get(), content) && ::close(fd.release()) == 0) return true;
  ::unlink(path.c_str());
  return false;
}

std::optional<std::string> read_plain_file(const std::filesystem::path& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_bytes) return std::nullopt;  // grew while being read
  }
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void keep_broken(const std::filesystem::path& path) {
  auto broken = path;
  broken += ".broken";
  ::rename(path.c_str(), broken.c_str());
}

namespace {

// Creates `path` and its missing parents with `mode`; the error number when it is no folder after.
std::expected<void, SystemError> make_folders(const std::filesystem::path& path, mode_t mode) {
  auto dir = path;
  if (!dir.has_filename()) dir = dir.parent_path();  // "a/b/" names the folder "a/b"
  if (dir.empty()) return std::unexpected(SystemError{EINVAL});
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(last_system_error());
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_system_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SystemError{ENOTDIR});
  return {};
}

}  // namespace

bool make_private_dir(const std::filesystem::path& path) {
  return make_folders(path, 0700).has_value();
}

std::expected<void, SystemError> make_dirs(const std::filesystem::path& path) {
  return make_folders(path, 0777);
}

std::optional<std::filesystem::path> working_folder() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::filesystem::path(buf.c_str());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  if (path.is_absolute()) return path;
  const auto cwd = working_folder();
  if (!cwd) return std::nullopt;
  return *cwd / path;
}

bool rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::optional<std::filesystem::path> path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(std::string(text));
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool remove_file_if_same(const std::filesystem::path& path, const FileIdentity& identity) {
  if (file_identity(path) != identity) return false;
  return ::unlink(path.c_str()) == 0;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string file_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return unicode_lower(name.substr(dot + 1));
}

bool blocked_extension(std::string_view ext) {
  static constexpr std::string_view kBlocked[] = {
      // Windows programs, scripts and links
      "exe", "msi", "bat", "cmd", "com", "scr", "ps1", "vbs", "vbe", "js", "jse", "wsf", "hta",
      "lnk", "reg", "cpl", "jar", "msix", "appx",
      // Linux launchers, scripts and packages
      "desktop", "sh", "bash", "zsh", "ksh", "csh", "fish", "run", "bin", "appimage", "deb", "rpm",
      "flatpakref", "flatpak", "snap", "py", "pl", "rb"};
  return std::find(std::begin(kBlocked), std::end(kBlocked), ext) != std::end(kBlocked);
}

bool never_open(const std::filesystem::path& path) {
  return blocked_extension(file_extension(path.native())) || is_executable_file(path);
}

namespace {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.push_back("/");
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(pos, end - pos);
    // A leading "." of a relative path stays, as it says where the path starts.
    if (!part.empty() && (part != "." || (out.empty() && pos == 0))) out.push_back(part);
    pos = end + 1;
  }
  return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

std::string path_key(std::string_view path) {
  // Components never hold "/"; the root is the component "/" itself.
  std::string key;
  for (const auto part : components(path)) {
    key += part;
    key += '/';
  }
  return key;
}

std::string folder_key(std::string_view folder) {
  const std::vector<std::string_view> parts = components(folder);
  // A text that names no path, or whose every part fails to resolve (a working folder that is
  // gone), keeps its component form, marked so that it never equals a resolved key.
  const auto unresolved = [&] { return "?" + path_key(folder); };
  if (folder.find('\0') != std::string_view::npos) return unresolved();
  const bool absolute = !parts.empty() && parts.front() == "/";
  // The longest leading run of parts that the system resolves; the rest is worked out as text.
  for (size_t n = parts.size() + 1; n-- > 0;) {
    std::string head;
    for (size_t i = 0; i < n; ++i) {
      if (!head.empty() && head != "/") head += '/';
      head += parts[i];
    }
    if (head.empty()) head = absolute ? "/" : ".";
    char* real = ::realpath(head.c_str(), nullptr);
    if (!real) continue;
    std::string key = real;
    ::free(real);
    for (size_t i = n; i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      if (parts[i] == "..") {
        // The parent of a resolved path is its text without the last part.
        const size_t slash = key.rfind('/');
        key.resize(slash == 0 ? 1 : slash);
        continue;
      }
      if (!key.ends_with('/')) key += '/';
      key += parts[i];
    }
    return key;
  }
  return unresolved();
}

void FolderKeys::learn(std::span<const std::string> folders) {
  for (const std::string& folder : folders) {
    if (!keys_.contains(folder)) keys_.emplace(folder, folder_key(folder));
  }
}

const std::string* FolderKeys::find(const std::string& folder) const {
  const auto it = keys_.find(folder);
  return it == keys_.end() ? nullptr : &it->second;
}

std::optional<EntryTimes> entry_times(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto time = [](const timespec& ts) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  };
  return EntryTimes{time(st.st_mtim), time(st.st_ctim)};
}

std::expected<std::string, SystemError> make_unique_folder(const std::filesystem::path& parent,
                                                           std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700 and fails rather than take an existing one.
  if (!::mkdtemp(pattern.data())) return std::unexpected(last_system_error());
  return std::filesystem::path(pattern).filename().string();
}

bool is_plain_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Deeper trees than this are not removed: no folder of ours holds one.
constexpr int kMaxTreeDepth = 64;

// Removes every entry of the open folder `dir`, never following a link: each entry is opened
// relative to its folder, so a link put in the place of a folder meanwhile is never walked into.
bool empty_folder_at(int dir, int depth) {
  if (depth > kMaxTreeDepth) return false;
  // The names are read first and removed after, since removing while reading may skip entries;
  // what another writer adds meanwhile goes in a later round.
  for (int round = 0; round < 4; ++round) {
    // A description of its own, so that reading does not move the position of `dir`.
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return false;
    DIR* d = ::fdopendir(own);
    if (!d) {
      ::close(own);
      return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    if (names.empty()) return true;
    for (const auto& name : names) {
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) return false;
      const Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return false;
      if (!empty_folder_at(sub.get(), depth + 1)) return false;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    }
  }
  return false;
}

}  // namespace

bool remove_folder_tree(const std::filesystem::path& parent, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  const Fd folder_of(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_of.get() < 0) return errno == ENOENT;
  const std::string own(name);
  const Fd folder(
      ::openat(folder_of.get(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errno == ENOENT;
  if (!empty_folder_at(folder.get(), 0)) return false;
  return ::unlinkat(folder_of.get(), own.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace zuvant
