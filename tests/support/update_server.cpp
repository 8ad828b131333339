#include "support/update_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/process.h"

namespace zuvant::test {

UpdateServer::UpdateServer(const std::filesystem::path& dir) {
  const auto cert = dir / "server-cert.pem";
  const auto key = dir / "server-key.pem";
  RunOptions o;
  o.args = {ZUVANT_OPENSSL,
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            key.string(),
            "-out",
            cert.string(),
            "-days",
            "1",
            "-subj",
            "/CN=127.0.0.1",
            "-addext",
            "subjectAltName=IP:127.0.0.1"};
  const auto r = run_program(ZUVANT_OPENSSL, o);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  ca_file_ = cert.string();

  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("the test server has no usable certificate");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // operator[] adds a default Route for an unknown path, so an unserved path is still counted
    // and answers 404 with an empty body.
    Route& route = routes_[req.path];
    ++route.hits;
    res.status = route.status;
    res.set_content(route.body, "application/octet-stream");
  });
  // Binding before the thread starts gives the port at once, so url() is usable when the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server cannot listen");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

UpdateServer::~UpdateServer() {
  // stop() makes listen_after_bind return, which lets the join below finish.
  server_->stop();
  thread_.join();
}

std::string UpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::serve(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[path];
  route.status = status;
  route.body = std::move(body);
}

int UpdateServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(path);
  return it == routes_.end() ? 0 : it->second.hits;
}

std::string unreachable_url(const std::string& path) {
  // A port that was free a moment ago: bound, then closed without listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one it
  // picked.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
}

}  // namespace zuvant::test
