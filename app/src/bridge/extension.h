// The companion browser extension as the bridge knows it.
#pragma once

#include <algorithm>
#include <string_view>

namespace zuvant {

// The extension's id: the first 128 bits of the SHA-256 of its public key (DER
// SubjectPublicKeyInfo), one letter a to p per hex digit, as Chromium derives it. The public
// key is in tests/bridge/extension/manifest.json.
inline constexpr std::string_view kExtensionId = "ofhkppjfljljflbbbhlanokeilcbjapo";

// The one origin that may talk to the native-messaging host.
inline constexpr std::string_view kAllowedOrigin =
    "chrome-extension://ofhkppjfljljflbbbhlanokeilcbjapo/";

static_assert(kExtensionId.size() == 32 &&
              std::ranges::all_of(kExtensionId, [](char c) { return c >= 'a' && c <= 'p'; }));
static_assert(kAllowedOrigin.substr(0, 19) == "chrome-extension://" &&
              kAllowedOrigin.substr(19, 32) == kExtensionId && kAllowedOrigin.substr(51) == "/");

}  // namespace zuvant
