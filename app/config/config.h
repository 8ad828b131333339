// The program's embedded configuration: identity, the one window, the page's security policy,
// the page files and the updater's settings.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace zuvant {

inline constexpr std::string_view kIdentifier = "com.zuvant.downloader";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
inline constexpr std::string_view kDescription =
    "Zuvant Downloader: downloads videos, audio, images and files at full speed";

// Where the updater asks for the release manifest.
inline constexpr std::string_view kUpdateEndpoint =
    "https://zuvant.example/downloads/downloader/latest.json";

// The hash source of a script for a content security policy: 'sha256-<base64 of its digest>'.
std::string script_hash_source(std::string_view script);

// The whole configuration, assembled in memory once at start.
shell::AppConfig app_context();

}  // namespace zuvant
