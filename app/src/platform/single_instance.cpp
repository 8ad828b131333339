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
#include <cstring>
#include <mutex>
#include <thread>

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

// A folder of this user that no one else may enter; a symbolic link does not count.
bool is_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string& text = path.native();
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

// What the first instance holds, until it releases it.
struct Held {
  int lock_fd;
  int listen_fd;
  std::filesystem::path socket_path;
};
std::mutex held_mutex;
std::optional<Held> held;

// Peers served at once; more wait in the listening socket's queue.
constexpr size_t kMaxPeers = 64;

// Serves later starts, all at once, each for at most kPeerLimit: one that sends nothing holds up
// no other. Ends when the listening socket is shut down (the guard was released).
void serve(int listen_fd, std::function<void(StartHandover)> on_handover) {
  name_this_thread("instance guard");
  std::vector<Peer> peers;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{listen_fd, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0});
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
    const auto now = Clock::now();
    for (size_t i = peers.size(); i-- > 0;) {
      const bool ready = fds[i + 1].revents != 0;
      if ((ready && serve_peer(peers[i], on_handover)) || (!ready && now < peers[i].deadline)) {
        continue;
      }
      ::close(peers[i].fd);
      peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents == 0) continue;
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
      if (errno == EINVAL) {  // shut down: the guard was released
        for (const auto& p : peers) ::close(p.fd);
        return;
      }
      // Out of descriptors and the like: try again a little later rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      break;
    }
  }
}

// Sends this start to the first instance and waits for its confirmation.
bool hand_over(const sockaddr_un& addr, const StartHandover& self,
               std::chrono::milliseconds wait) {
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
    if (n <= 0) ok = false;
    else sent += static_cast<size_t>(n);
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

std::optional<std::filesystem::path> instance_folder(const Env& env,
                                                     const std::string& identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos || identifier.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() &&
                                             runtime->front() == '/' &&
                                             runtime->find('\0') == std::string::npos) {
    if (is_private_folder(*runtime)) return std::filesystem::path(*runtime);
  }
  // Someone else may have made this name first; the checks below refuse such a folder.
  const std::filesystem::path dir =
      std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
  ::mkdir(dir.c_str(), 0700);
  if (!is_private_folder(dir)) return std::nullopt;
  return dir;
}

StartRole claim_single_instance(const Env& env, const std::string& identifier,
                                const StartHandover& self,
                                std::function<void(StartHandover)> on_handover,
                                std::chrono::milliseconds wait) {
  const auto folder = instance_folder(env, identifier);
  if (!folder) return StartRole::alone;
  const auto lock_path = *folder / (identifier + ".lock");
  const auto socket_path = *folder / (identifier + ".sock");
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return StartRole::alone;

  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return StartRole::alone;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return StartRole::alone;
    // The lock is held, so the first instance is alive: even when it does not answer, a second
    // full program beside it would save the same files in turn.
    return hand_over(addr, self, wait) ? StartRole::handed_over : StartRole::unanswered;
  }

  // First instance. The lock dies with the process, so a socket left by a killed first instance
  // is stale and goes.
  ::unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, SOMAXCONN) != 0) {
    // Unreachable as a first instance: let a later start take the lock instead.
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return StartRole::alone;
  }
  // The lock descriptor stays open, and the thread runs, until the process ends or releases them.
  {
    std::lock_guard lock(held_mutex);
    held = Held{lock_fd, listen_fd, socket_path};
  }
  std::thread(serve, listen_fd, std::move(on_handover)).detach();
  return StartRole::first;
}

void release_single_instance() {
  std::lock_guard lock(held_mutex);
  if (!held) return;
  // A start that comes now finds neither socket nor lock and becomes the first instance itself.
  ::unlink(held->socket_path.c_str());
  ::shutdown(held->listen_fd, SHUT_RDWR);
  ::close(held->lock_fd);
  held.reset();
}

StartHandover own_start(int argc, char** argv) {
  StartHandover start;
  for (int i = 0; i < argc; ++i) start.args.emplace_back(argv[i]);
  if (const auto cwd = working_folder()) start.cwd = cwd->string();
  return start;
}

}  // namespace zuvant
