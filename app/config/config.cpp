#include "config/config.h"

#include <sodium.h>

#include "config/embedded.h"
#include "util/version.h"
#include "platform/env.h"

namespace zuvant {

std::string script_hash_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

shell::AppConfig app_context() {
  shell::AppConfig c;
  c.identifier = std::string(kIdentifier);
  c.window.label = "main";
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
  c.script_hashes = {script_hash_source(embedded::app_js())};
  c.page = {
      {"/index.html", "text/html", embedded::index_html()},
      {"/app.js", "text/javascript", embedded::app_js()},
      {"/app.css", "text/css", embedded::app_css()},
  };
  c.start_page = "/index.html";
  return c;
}

UpdaterConfig updater_config() {
  UpdaterConfig c;
  c.endpoint = std::string(kUpdateEndpoint);
  c.pubkey = std::string(kUpdatePublicKey);
  c.product = std::string(kProductName);
  c.current_version = std::string(kVersion);
  c.executable = current_exe().value_or(std::filesystem::path());
  return c;
}

}  // namespace zuvant
