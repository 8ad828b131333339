// An HTTPS server on 127.0.0.1 for update tests, with a certificate for 127.0.0.1 made by openssl
// when it starts. The updater trusts it only through the certificate file given in its
// configuration.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace zuvant::test {

class UpdateServer {
 public:
  // Makes the certificate and its key in `dir`, then listens on a free port.
  explicit UpdateServer(const std::filesystem::path& dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "https://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  // The certificate to trust.
  const std::string& ca_file() const { return ca_file_; }

  // Answers GET `path` with `status` and `body`; every other path gets 404.
  void serve(const std::string& path, int status, std::string body);
  // How many requests `path` has had.
  int hits(const std::string& path) const;

 private:
  struct Route {
    int status = 404;
    std::string body;
    int hits = 0;
  };
  std::string ca_file_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

// An https address on 127.0.0.1 where nothing listens.
std::string unreachable_url(const std::string& path);

}  // namespace zuvant::test
