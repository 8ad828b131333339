#include "bridge/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/folders.h"
#include "engine/adding.h"
#include "engine/incoming.h"
#include "platform/fs.h"

namespace zuvant {

namespace {

// The claimed file's content; nothing when it is not a plain file or too large.
std::optional<std::string> read_claimed(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= kMaxHandOverBytes) {
    std::string data;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = std::move(data);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxHandOverBytes) break;  // grew while being read
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::filesystem::path inbox_dir(const Env& env) {
  return data_dir(env) / "inbox";
}

bool is_inbox_file(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

void read_inbox(Engine& engine, const std::filesystem::path& inbox) {
  // One reader at a time in this process; the claim by rename keeps other processes apart.
  static std::mutex running;
  std::lock_guard lock(running);

  auto names = list_folder(inbox);
  if (!names) return;
  std::erase_if(*names, [](const std::string& n) { return !is_inbox_file(n); });
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const auto path = inbox / name;
    // Only plain files are hand-overs; folders, links and pipes are passed over.
    if (!is_plain_file(path)) continue;
    auto claimed = path;
    claimed += ".taken-" + std::to_string(::getpid());
    if (::rename(path.c_str(), claimed.c_str()) != 0) continue;  // another reader has it
    if (auto text = read_claimed(claimed)) {
      if (auto incoming = read_incoming(*text)) add_incoming(engine, std::move(*incoming));
    }
    ::unlink(claimed.c_str());
  }
}

void read_inbox(Engine& engine) {
  read_inbox(engine, inbox_dir(process_env()));
}

}  // namespace zuvant
