// The program's embedded configuration: identity, the one window, the page's security policy,
// the page files and the updater's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/update_settings.h"  // kUpdateEndpoint, kUpdatePublicKey (build settings)
#include "platform/env.h"
#include "shell/shell.h"
#include "update/updater.h"

namespace zuvant {

inline constexpr std::string_view kIdentifier = "com.zuvant.downloader";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The hash source of a script for a content security policy: 'sha256-<base64 of its digest>'.
std::string script_hash_source(std::string_view script);

// The whole configuration, assembled in memory once at start.
shell::AppConfig app_context();

// In test mode (ZUVANT_DATA_DIR set) only, and only all three together: the address of a release
// manifest on this machine (https on 127.0.0.1, [::1] or localhost), a file of certificates to
// trust for it, and the minisign public key (base64 of the key file) in place of the built-in one.
inline constexpr std::string_view kTestUpdateEndpointVar = "ZUVANT_TEST_UPDATE_URL";
inline constexpr std::string_view kTestUpdateCaVar = "ZUVANT_TEST_UPDATE_CA";
inline constexpr std::string_view kTestUpdateKeyVar = "ZUVANT_TEST_UPDATE_KEY";

// `text` when it is an https address on this machine without credentials, in its serialised form.
std::optional<std::string> loopback_https(std::string_view text);

// The updater's configuration: the built-in address and key, the running version, and the
// running program file as the one that an install replaces; in test mode the test variables
// above may point it at a local update server.
UpdaterConfig updater_config(const Env& env);

}  // namespace zuvant
