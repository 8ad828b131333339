/*
 * Builds the program's start configuration: the window, the page files served from embedded data,
 * and a security policy that carries the SHA-256 hash source of the embedded script. Also builds
 * the updater's settings from build constants, the running program file and the data folder. In
 * test mode, a local endpoint, certificate file and key replace the built-in ones, but only when
 * all three are set and the address passes loopback_https.
 */
#include "config/config.h"

#include <sodium.h>

#include "config/embedded.h"
#include "util/version.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "util/url.h"

namespace zuvant {

std::string script_hash_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The encoded length counts the closing NUL, which std::string(base64) relies on: 32 digest
  // bytes give 44 characters plus the NUL.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

shell::AppConfig app_context() {
  shell::AppConfig c;
  c.identifier = std::string(kIdentifier);
  c.window.title = std::string(kProductName);
  c.window.width = 1180;
  c.window.height = 760;
  c.window.min_width = 860;
  c.window.min_height = 560;
  c.window.background[0] = 8;
  c.window.background[1] = 17;
  c.window.background[2] = 16;
  c.window.background[3] = 255;
  c.window.icon_png = embedded::icon_png();
  c.content_security_policy = std::string(kContentSecurityPolicy);
  // Hashes the same app.js bytes that the page serves at /app.js, so the served script always
  // matches its hash.
  c.script_hashes = {script_hash_source(embedded::app_js())};
  c.page = {
      {"/index.html", "text/html", embedded::index_html()},
      {"/app.js", "text/javascript", embedded::app_js()},
      {"/app.css", "text/css", embedded::app_css()},
  };
  c.start_page = "/index.html";
  return c;
}

std::optional<std::string> loopback_https(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || url->scheme() != "https" || !url->username().empty() || !url->password().empty()) {
    return std::nullopt;
  }
  const auto& host = url->host();
  // An IPv6 host is compared in its bracketed form, "[::1]".
  if (!host || (*host != "127.0.0.1" && *host != "[::1]" && *host != "localhost")) {
    return std::nullopt;
  }
  // The serialised form, so that the HTTP client reads the same address that was checked.
  return url->href();
}

UpdaterConfig updater_config(const Env& env) {
  UpdaterConfig c;
  c.endpoint = std::string(kUpdateEndpoint);
  c.pubkey = std::string(kUpdatePublicKey);
  c.product = std::string(kProductName);
  c.current_version = std::string(kVersion);
  // Without a known program path this stays an empty path.
  c.executable = current_exe().value_or(std::filesystem::path());
  c.record = data_dir(env) / kUpdateRecordName;
  // Test mode only: an update server on this machine, its certificate and its signing key, so
  // that tests can drive the real program's update commands. All three or none.
  if (test_mode(env)) {
    const auto endpoint = env(std::string(kTestUpdateEndpointVar));
    const auto ca_file = env(std::string(kTestUpdateCaVar));
    const auto pubkey = env(std::string(kTestUpdateKeyVar));
    // A missing variable or a non-loopback address leaves the endpoint, certificate file and key
    // at their built-in values together, never partly replaced.
    if (endpoint && ca_file && pubkey) {
      if (const auto local = loopback_https(*endpoint)) {
        c.endpoint = *local;
        c.ca_file = *ca_file;
        c.pubkey = *pubkey;
      }
    }
  }
  return c;
}

}  // namespace zuvant
