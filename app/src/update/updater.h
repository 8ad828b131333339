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
// Installing replaces nothing until the new pair is known to fit. Each file must be an ELF file of
// the running program's machine, the program an executable (with a program interpreter when it is
// position independent) and the module a shared library that exports the module entry. Both are
// then written beside the program file under temporary names, and the new program is run in its
// check mode with the new module: it must answer the offered version. Only then is the module
// put under its versioned name (never over another file), the old program file kept under a new
// name of the updater's own, and the new program renamed over the program file. The new program
// starts with a start channel and says over it that it runs; the old program then removes the
// kept file and ends. When the new program ends, or says nothing within the start limit, it is
// ended, the kept program file is put back and the new module removed: the old program, which
// never stopped, runs on with its own module, which was never touched.
// Every file that an install makes beside the program file (the temporary files, the kept program
// file, the new module) is noted in the update record as soon as it exists, and so is the running
// version's module, which the new version no longer needs; the new program's start removes what
// the record notes (remove_noted_update_files), and what the install itself removes again it
// drops from the record. Nothing else beside the program is ever removed.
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
#include "platform/elf.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/update_record.h"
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
  // The record of the files that an install writes or leaves beside the program file (see
  // update_record.h): in the program's data folder, named kUpdateRecordName.
  std::filesystem::path record;
  // A file of trusted certificates in place of the system's CA store; empty for the system's.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds manifest_timeout{60000};
  // The download of the new program stops when less than 1 KiB arrives in this long.
  std::chrono::milliseconds stall_timeout{60000};
  size_t max_manifest_bytes = 1 << 20;
  size_t max_program_bytes = size_t{512} << 20;  // for each of the two files
  // How long the new program may take to answer in its check mode, and to say that it runs
  // once it has been started as the program.
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds start_timeout{60000};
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

// The new pair written beside the program file under temporary names and checked, not yet in
// place. The temporary files that are still there when it goes are removed.
class StagedRelease {
 public:
  StagedRelease() = default;
  StagedRelease(StagedRelease&& other) noexcept { *this = std::move(other); }
  StagedRelease& operator=(StagedRelease&& other) noexcept;
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;
  ~StagedRelease() { discard(); }

  std::string version;
  std::filesystem::path program;  // the temporary new program file
  std::filesystem::path module;   // the temporary new module file
  // The module's place (shell_module_path) already holds these very bytes: nothing goes there.
  bool module_in_place = false;
  // The update record in which the temporary files are noted.
  std::filesystem::path record;

  // Removes the temporary files that are still there, and their notes.
  void discard();
};

// Whether `bytes` fit the role of a program (`module_entry` empty) or of a window module that
// exports `module_entry`, built for `machine`; the reason when they do not ("it is a shared
// library, not a program").
std::expected<void, std::string> check_elf_role(std::string_view bytes, const ElfMachine& machine,
                                                std::string_view module_entry);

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

  // Verifies both files again, checks that they fit their roles on this machine, writes them
  // beside the program file under temporary names and runs the new program's check mode with
  // the new module. Nothing in place is changed.
  std::expected<StagedRelease, std::string> stage(const Update& update,
                                                  const Release& release) const;

  // Puts the staged pair in place, keeping the old program file, and restarts into the new
  // program; once it says that it runs, removes the kept file and ends this process with exit
  // code 0. Returns only on failure, with the old program file back in place and the new module
  // removed.
  std::expected<void, std::string> install(StagedRelease& staged) const;

  // stage, then install.
  std::expected<void, std::string> install(const Update& update, const Release& release) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignKey key, SemVer current, std::shared_ptr<HttpClient> client)
      : config_(std::move(config)),
        key_(key),
        current_(std::move(current)),
        client_(std::move(client)) {}
  std::expected<void, std::string> verify(const Update& update, const Release& release) const;
  std::expected<void, std::string> check_roles(const Release& release) const;
  std::expected<void, std::string> check_run(const StagedRelease& staged) const;
  std::expected<void, std::string> verify_file(const Update& update, std::string_view bytes,
                                               const std::string& signature) const;

  UpdaterConfig config_;
  MinisignKey key_;
  SemVer current_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace zuvant
