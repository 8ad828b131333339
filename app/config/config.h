// The program's embedded configuration: identity, the one window, the page's security policy,
// the page files and the updater's settings.
#pragma once

#include <string>
#include <string_view>

#include "config/update_settings.h"  // kUpdateEndpoint, kUpdatePublicKey (build settings)
#include "shell/shell.h"
#include "update/updater.h"

namespace zuvant {

inline constexpr std::string_view kIdentifier = "com.zuvant.downloader";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
inline constexpr std::string_view kDescription =
    "Zuvant Downloader: downloads videos, audio, images and files at full speed";

// The hash source of a script for a content security policy: 'sha256-<base64 of its digest>'.
std::string script_hash_source(std::string_view script);

// The whole configuration, assembled in memory once at start.
shell::AppConfig app_context();

// The updater's configuration: the built-in address and key, the running version, and the
// running program file as the one that an install replaces.
UpdaterConfig updater_config();

}  // namespace zuvant
