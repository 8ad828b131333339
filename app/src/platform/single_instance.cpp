#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "util/text.h"

namespace zuvant {
namespace {

using Clock = std::chrono::steady_clock;

// The one byte with which the first instance confirms a hand-over.
constexpr char kAck = '\x06';
// A hand-over larger than this is refused; argument lists are far smaller.
constexpr size_t kMaxHandover = 1 << 20;
// How long the first instance gives one peer to send its hand-over.
constexpr auto kPeerLimit = std::chrono::seconds(2);

// A folder, open (close-on-exec) for as long as the guard needs it.
struct OpenFolder {
  std::filesystem::path path;
  int fd = -1;
};

// Opens `dir` as a folder of this user that no one else may enter; a symbolic link does not
// count. The checks are made on the open folder, which the guard then uses by its descriptor.
std::expected<OpenFolder, GuardProblem> open_private_folder(const std::filesystem::path& dir) {
  using Kind = GuardProblem::Kind;
  const auto refuse = [&](Kind kind, SystemError error = {}) {
    return std::unexpected(GuardProblem{kind, dir, error});
  };
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const SystemError error = last_system_error();
    // A link (ELOOP) or a file (ENOTDIR) under the folder's name.
    if (error.code == ELOOP || error.code == ENOTDIR) return refuse(Kind::NotAFolder);
    return refuse(Kind::FolderUnusable, error);
  }
  struct stat st {};
  const bool looked = ::fstat(fd, &st) == 0;
  const SystemError error = last_system_error();
  if (looked && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) return OpenFolder{dir, fd};
  ::close(fd);
  if (!looked) return refuse(Kind::FolderUnusable, error);
  return refuse(st.st_uid != ::geteuid() ? Kind::ForeignOwner : Kind::OpenToOthers);
}

// The guard's folder, opened (see instance_folder).
std::expected<OpenFolder, GuardProblem> open_instance_folder(const Env& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() &&
                                             runtime->front() == '/' &&
                                             runtime->find('\0') == std::string::npos) {
    if (auto folder = open_private_folder(*runtime)) return folder;
  }
  const std::filesystem::path data = data_dir(env);
  if (!data.is_absolute()) {
    return std::unexpected(GuardProblem{GuardProblem::Kind::NoFolder, {}, {}});
  }
  make_private_dir(data);
  const auto dir = data / kInstanceFolderName;
  // Someone else may have made this name first; the checks refuse such a folder.
  ::mkdir(dir.c_str(), 0700);
  return open_private_folder(dir);
}

bool valid_identifier(const std::string& identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos;
}

// The address of the socket `name` in the folder open as `dir_fd`, by way of the descriptor, so
// that the folder's own path may be longer than an address holds.
bool make_address(int dir_fd, const std::string& name, sockaddr_un& addr) {
  const std::string text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return len == sizeof cred && cred.uid == ::geteuid();
}

// The hand-over on the wire: the working folder and then each argument, each ended by a NUL byte
// (neither can hold one). The sender then shuts its side for writing.
std::string encode(const StartHandover& start) {
  std::string out = start.cwd;
  out.push_back('\0');
  for (const auto& a : start.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<StartHandover> decode(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\0', start);
    parts.push_back(lossy_utf8(bytes.substr(start, end - start)));
    start = end + 1;
  }
  StartHandover h;
  h.cwd = std::move(parts.front());
  h.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return h;
}

// One later start being served: what it has sent so far, and until when it may send.
struct Peer {
  int fd;
  std::string bytes;
  Clock::time_point deadline;
};

// Reads what a peer has sent. True while the peer is still to be served; false once it is done
// with (its hand-over confirmed and passed on, or the peer dropped).
bool serve_peer(Peer& peer, const std::function<void(StartHandover)>& on_handover) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) break;
    peer.bytes.append(buf, static_cast<size_t>(n));
    if (peer.bytes.size() > kMaxHandover) return false;
  }
  auto start = decode(peer.bytes);
  if (!start) return false;
  if (::send(peer.fd, &kAck, 1, MSG_NOSIGNAL) != 1) return false;
  on_handover(std::move(*start));
  return false;
}

// Peers served at once; more wait in the listening socket's queue.
constexpr size_t kMaxPeers = 64;

// What the first instance keeps for the rest of its life: the folder and the lock file stay open,
// and the guard's thread serves whichever listening socket is current. Released, the lock is
// undone and there is no socket; taken back, both are there again.
struct Guard {
  OpenFolder folder;
  std::string identifier;
  int lock_fd = -1;
  int listen_fd = -1;  // -1 while released
  bool held = false;
  std::function<void(StartHandover)> on_handover;
  // Counts the listening sockets made; the thread notes the one it serves.
  uint64_t socket_count = 0;
  uint64_t served = 0;
  // A byte written here wakes the thread when its socket is no longer current.
  int wake_read = -1;
  int wake_write = -1;
};
std::mutex guard_mutex;
std::condition_variable guard_changed;
// Never destroyed: the guard's thread uses it while the program ends.
Guard* guard = nullptr;

// Whether socket number `socket` is still the one to serve.
bool still_current(uint64_t socket) {
  std::lock_guard lock(guard_mutex);
  return guard->held && guard->socket_count == socket;
}

// Serves later starts on `listen_fd` (socket number `socket`), all at once, each for at most
// kPeerLimit: one that sends nothing holds up no other. Returns once the socket is no longer
// current (the guard was released).
void serve_socket(int listen_fd, uint64_t socket, int wake_fd,
                  const std::function<void(StartHandover)>& on_handover) {
  std::vector<Peer> peers;
  std::vector<pollfd> fds;
  constexpr size_t kFirstPeer = 2;
  for (;;) {
    fds.assign({pollfd{wake_fd, POLLIN, 0},
                pollfd{listen_fd, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0}});
    Clock::time_point first_deadline = Clock::time_point::max();
    for (const auto& p : peers) {
      fds.push_back(pollfd{p.fd, POLLIN, 0});
      first_deadline = std::min(first_deadline, p.deadline);
    }
    const int timeout = peers.empty() ? -1 : std::max(remaining_ms(first_deadline), 1);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents != 0) {
      char drained[64];
      while (::read(wake_fd, drained, sizeof drained) > 0) {
      }
      if (!still_current(socket)) {
        for (const auto& p : peers) ::close(p.fd);
        return;
      }
    }
    const auto now = Clock::now();
    for (size_t i = peers.size(); i-- > 0;) {
      const bool ready = fds[i + kFirstPeer].revents != 0;
      if ((ready && serve_peer(peers[i], on_handover)) || (!ready && now < peers[i].deadline)) {
        continue;
      }
      ::close(peers[i].fd);
      peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents == 0) continue;
    while (peers.size() < kMaxPeers) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (peer_is_same_user(fd)) {
          peers.push_back(Peer{fd, {}, Clock::now() + kPeerLimit});
        } else {
          ::close(fd);
        }
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors and the like: try again a little later rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      break;
    }
  }
}

// The guard's thread: serves each listening socket that the guard gets, until it is released.
void serve() {
  name_this_thread("instance guard");
  for (;;) {
    int listen_fd = -1;
    int wake_fd = -1;
    uint64_t socket = 0;
    std::function<void(StartHandover)> on_handover;
    {
      std::unique_lock lock(guard_mutex);
      guard_changed.wait(lock, [] { return guard->held && guard->served != guard->socket_count; });
      socket = guard->served = guard->socket_count;
      listen_fd = guard->listen_fd;
      wake_fd = guard->wake_read;
      on_handover = guard->on_handover;
    }
    serve_socket(listen_fd, socket, wake_fd, on_handover);
    // Closed here once served, so that its number cannot name another socket meanwhile.
    ::close(listen_fd);
  }
}

// Binds and listens on the guard's socket, a stale one of a killed first instance replaced.
std::expected<int, GuardProblem> listen_on_socket(const OpenFolder& folder,
                                                  const std::string& identifier) {
  const auto fail = [&](SystemError error) {
    return std::unexpected(GuardProblem{GuardProblem::Kind::SocketFailed, folder.path, error});
  };
  const std::string name = identifier + ".sock";
  sockaddr_un addr;
  if (!make_address(folder.fd, name, addr)) return fail(SystemError{ENAMETOOLONG});
  // The lock dies with the process, so a socket left by a killed first instance is stale.
  ::unlinkat(folder.fd, name.c_str(), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_system_error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const SystemError error = last_system_error();
    ::close(fd);
    return fail(error);
  }
  return fd;
}

// Sends this start to the first instance and waits for its confirmation.
bool hand_over(const sockaddr_un& addr, const StartHandover& self, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  int fd = -1;
  // The first instance may hold the lock but not listen yet: keep trying until the deadline.
  // The socket does not block, so a full backlog of a stopped first instance cannot hang us.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(fd);
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) return false;
    if (remaining_ms(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool ok = peer_is_same_user(fd);
  const std::string message = encode(self);
  size_t sent = 0;
  while (ok && sent < message.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) {
      ok = false;
      break;
    }
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0)
      ok = false;
    else
      sent += static_cast<size_t>(n);
  }
  if (ok) ok = ::shutdown(fd, SHUT_WR) == 0;
  char answer = 0;
  while (ok) {
    if (!wait_for(fd, POLLIN, deadline)) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    ok = n == 1 && answer == kAck;
    break;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::expected<std::filesystem::path, GuardProblem> instance_folder(const Env& env,
                                                                   const std::string& identifier) {
  if (!valid_identifier(identifier)) {
    return std::unexpected(GuardProblem{GuardProblem::Kind::FolderUnusable, {}, {EINVAL}});
  }
  auto folder = open_instance_folder(env);
  if (!folder) return std::unexpected(folder.error());
  ::close(folder->fd);
  return folder->path;
}

std::expected<StartRole, GuardProblem> claim_single_instance(
    const Env& env, const std::string& identifier, const StartHandover& self,
    std::function<void(StartHandover)> on_handover, std::chrono::milliseconds wait) {
  using Kind = GuardProblem::Kind;
  if (!valid_identifier(identifier)) {
    return std::unexpected(GuardProblem{Kind::FolderUnusable, {}, {EINVAL}});
  }
  auto folder = open_instance_folder(env);
  if (!folder) return std::unexpected(folder.error());
  const auto lock_failed = [&](SystemError error) {
    ::close(folder->fd);
    return std::unexpected(GuardProblem{Kind::LockFailed, folder->path, error});
  };
  const std::string lock_name = identifier + ".lock";
  const int lock_fd =
      ::openat(folder->fd, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return lock_failed(last_system_error());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const SystemError error = last_system_error();
    ::close(lock_fd);
    if (error.code != EWOULDBLOCK) return lock_failed(error);
    // The lock is held, so the first instance is alive: even when it does not answer, a second
    // full program beside it would save the same files in turn.
    sockaddr_un addr;
    const bool reached =
        make_address(folder->fd, identifier + ".sock", addr) && hand_over(addr, self, wait);
    ::close(folder->fd);
    return reached ? StartRole::HandedOver : StartRole::Unanswered;
  }

  // First instance.
  const auto listening = listen_on_socket(*folder, identifier);
  if (!listening) {
    // Unreachable as a first instance: let a later start take the lock instead.
    ::close(lock_fd);
    ::close(folder->fd);
    return std::unexpected(listening.error());
  }
  std::lock_guard lock(guard_mutex);
  if (!guard) {
    // The thread and its wake-up pipe, made once for the process.
    const auto give_up = [&](SystemError error) {
      ::close(*listening);
      ::close(lock_fd);
      ::close(folder->fd);
      return std::unexpected(GuardProblem{Kind::SocketFailed, folder->path, error});
    };
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return give_up(last_system_error());
    guard = new Guard;
    guard->wake_read = wake[0];
    guard->wake_write = wake[1];
    try {
      // Not waited for: the thread serves the lock that this process holds for the rest of its
      // life (a release keeps the thread for a retake), and the process ends while it waits.
      std::thread(serve).detach();
    } catch (const std::system_error& e) {
      ::close(wake[0]);
      ::close(wake[1]);
      delete guard;
      guard = nullptr;
      return give_up(SystemError{e.code().value()});
    }
  }
  guard->folder = std::move(*folder);
  guard->identifier = identifier;
  guard->lock_fd = lock_fd;
  guard->listen_fd = *listening;
  guard->held = true;
  guard->on_handover = std::move(on_handover);
  ++guard->socket_count;
  guard_changed.notify_all();
  return StartRole::First;
}

void release_single_instance() {
  std::lock_guard lock(guard_mutex);
  if (!guard || !guard->held) return;
  // A start that comes now finds neither socket nor lock and becomes the first instance itself.
  ::unlinkat(guard->folder.fd, (guard->identifier + ".sock").c_str(), 0);
  if (guard->served == guard->socket_count) {
    // The thread serves the socket: woken, it sees that the socket is no longer current, stops
    // serving and closes it.
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(guard->wake_write, &wake, 1);
  } else {
    ::close(guard->listen_fd);
  }
  guard->listen_fd = -1;
  ::flock(guard->lock_fd, LOCK_UN);
  guard->held = false;
}

std::expected<void, GuardProblem> retake_single_instance() {
  using Kind = GuardProblem::Kind;
  std::lock_guard lock(guard_mutex);
  if (!guard || guard->held) return {};
  if (::flock(guard->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const SystemError error = last_system_error();
    if (error.code == EWOULDBLOCK) {
      return std::unexpected(GuardProblem{Kind::TakenOver, guard->folder.path, {}});
    }
    return std::unexpected(GuardProblem{Kind::LockFailed, guard->folder.path, error});
  }
  const auto listening = listen_on_socket(guard->folder, guard->identifier);
  if (!listening) {
    ::flock(guard->lock_fd, LOCK_UN);
    return std::unexpected(listening.error());
  }
  guard->listen_fd = *listening;
  guard->held = true;
  ++guard->socket_count;
  guard_changed.notify_all();
  return {};
}

StartHandover own_start(int argc, char** argv) {
  StartHandover start;
  for (int i = 0; i < argc; ++i) start.args.emplace_back(argv[i]);
  if (const auto cwd = working_folder()) start.cwd = cwd->string();
  return start;
}

}  // namespace zuvant
