// The program's own updater: a release manifest fetched over HTTPS, the new program and its window
// module each checked against its minisign signature with the configured public key, both put in
// place, and a restart into the new program. It makes an HTTP client of its own (https only, its
// own user agent and certificates; it shares no cache with the downloads) and never includes GTK.
//
// The release manifest, at the configured address:
//   {
//     "version": "0.3.4",                        semantic version of the release
//     "notes": "What changed",                   optional; null or absent for none
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://.../zuvant-downloader",  the new program file, over HTTPS
//         "signature": "untrusted comment: ...\n...\ntrusted comment: ...\n...\n",
//         "module": {                               the new window module, over HTTPS
//           "url": "https://.../zuvant-shell-0.3.4.so",
//           "signature": "untrusted comment: ...\n..."
//         }
//       }
//     }
//   }
// A signature is the text of the minisign signature file of its file. Each trusted comment must
// begin with the product name and the release's version, "Zuvant Downloader 0.3.4", followed by
// nothing or by white space and more: the manifest itself is not signed, so this is what ties a
// signed file to the version it is offered as. The module's file name is not taken from the
// manifest: it is the module name of the offered version (zuvant-shell-<version>.so).
// "url" and "signature" keep the meaning they had before the window became a module; "module" is
// new and required of a newer release (a program without its module could not start its
// window). Readers from before the module skip "module" and would install the program alone, so
// a server must not offer such a release to them (each names its version in its user agent,
// "Zuvant Downloader/0.3.3").
//
// Installing keeps the folder usable at every moment: the module is written under its versioned
// name first (a private new file in the same folder, flushed, renamed into place), then the
// program file is replaced by a rename over it, then the new program starts; it removes the
// modules of other versions. A program file therefore always has its own module beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "util/version.h"

namespace zuvant {

// The manifest's name for the platform this program was built for, "linux-x86_64" for instance.
std::string_view update_platform();

struct UpdaterConfig {
  std::string endpoint;  // the release manifest's https address
  std::string pubkey;    // base64 of the whole minisign public-key file
  // The name that signed trusted comments begin with, and the running version.
  std::string product = std::string(kProductName);
  std::string current_version = std::string(kVersion);
  std::string platform = std::string(update_platform());
  std::filesystem::path executable;  // the program file that an install replaces
  // A file of trusted certificates in place of the system's CA store; empty for the system's.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds manifest_timeout{60000};
  // The download of the new program stops when less than 1 KiB arrives in this long.
  std::chrono::milliseconds stall_timeout{60000};
  size_t max_manifest_bytes = 1 << 20;
  size_t max_program_bytes = size_t{512} << 20;  // for each of the two files
  // Runs once the new program is in place, just before it is started: the last chance to let
  // other threads finish their writes and to release what the new program needs (the
  // single-instance guard).
  std::function<void()> before_restart;
};

// One file of a release: where it is and the text of its minisign signature file.
struct ReleaseFile {
  std::string url;
  std::string signature;
};

// An update that the server offers.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the new program
  std::string signature;  // the text of its minisign signature file
  ReleaseFile module;     // the new window module
};

// The verified bytes of an update's two files.
struct Release {
  std::string program;
  std::string module;
};

// Whether a trusted comment names `product` at `version`: it is "<product> <version>", alone or
// followed by white space and anything else.
bool trusted_comment_names(std::string_view comment, std::string_view product,
                           std::string_view version);

// Reads a release manifest and picks the entry for `platform`: no update when the manifest's
// version is not newer than `current`.
std::expected<std::optional<Update>, std::string> read_manifest(std::string_view text,
                                                                const SemVer& current,
                                                                std::string_view platform);

class Updater {
 public:
  // Checks the configuration (an https endpoint, a usable public key, a valid running version)
  // and makes the client that the update's requests go through.
  static std::expected<Updater, std::string> make(UpdaterConfig config);

  // Fetches the release manifest: the update it offers for this platform, if any.
  std::expected<std::optional<Update>, std::string> check() const;

  // Fetches the new program and its window module; their bytes come back only once both
  // signatures have been verified.
  std::expected<Release, std::string> download(const Update& update) const;

  // Whether the program file can be replaced and a module written beside it; asked before
  // anything is changed.
  std::expected<void, std::string> check_install() const;

  // Verifies both files again, writes the module beside the program file under the name of the
  // update's version, replaces the program file and restarts into the new program. Returns only
  // on failure; a module written for a program file that could not be replaced is removed again.
  std::expected<void, std::string> install(const Update& update, const Release& release) const;

  // Runs `before_restart`, starts the program file anew, detached, and ends this process with
  // exit code 0. Returns only when the program could not be started.
  std::expected<void, std::string> restart() const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignKey key, SemVer current, std::shared_ptr<HttpClient> client)
      : config_(std::move(config)),
        key_(key),
        current_(std::move(current)),
        client_(std::move(client)) {}
  std::expected<void, std::string> verify(const Update& update, const Release& release) const;
  std::expected<void, std::string> verify_file(const Update& update, std::string_view bytes,
                                               const std::string& signature) const;

  UpdaterConfig config_;
  MinisignKey key_;
  SemVer current_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace zuvant
