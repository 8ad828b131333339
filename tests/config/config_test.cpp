/*
 * Tests the program's built-in configuration: the window, page and update settings of the app
 * context, and when test runs may point the updater elsewhere. app_context is checked against
 * fixed window values and against the page files in the source tree, byte for byte. updater_config
 * is read from a faked environment, so each case controls exactly which variables it sees. In the
 * cases shown, the test update server is taken only with ZUVANT_DATA_DIR set, all three
 * ZUVANT_TEST_UPDATE_ variables present and a URL that loopback_https accepts.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/embedded.h"
#include "platform/env.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

TEST(Config, WindowPolicyAndPage) {
  const shell::AppConfig c = app_context();
  EXPECT_EQ(c.identifier, "com.zuvant.downloader");
  EXPECT_EQ(c.window.title, "Zuvant Downloader");
  EXPECT_EQ(c.window.width, 1180);
  EXPECT_EQ(c.window.height, 760);
  EXPECT_EQ(c.window.min_width, 860);
  EXPECT_EQ(c.window.min_height, 560);
  EXPECT_EQ(c.window.background[0], 8);
  EXPECT_EQ(c.window.background[1], 17);
  EXPECT_EQ(c.window.background[2], 16);
  EXPECT_EQ(c.content_security_policy.size(), 93u);
  ASSERT_EQ(c.script_hashes.size(), 1u);
  EXPECT_EQ(c.script_hashes[0].size(), 53u);
  ASSERT_EQ(c.page.size(), 3u);
  EXPECT_EQ(c.page[1].path, "/app.js");
  // The page is what the source tree holds, byte for byte.
  EXPECT_EQ(c.page[0].bytes, test::read_text(ZUVANT_SOURCE_DIR "/src/index.html"));
  EXPECT_EQ(c.page[1].bytes, test::read_text(ZUVANT_SOURCE_DIR "/src/app.js"));
  EXPECT_EQ(c.page[2].bytes, test::read_text(ZUVANT_SOURCE_DIR "/src/app.css"));
  // The first byte is skipped, and only the next three are compared with "PNG".
  EXPECT_EQ(embedded::icon_png().substr(1, 3), "PNG");
  EXPECT_EQ(kUpdateEndpoint.size(), 55u);
}

TEST(Config, UpdaterSettings) {
  EXPECT_EQ(kUpdatePublicKey.size(), 152u);
  // An empty environment leaves no override to apply, so the built-in endpoint and key are
  // expected and ca_file stays empty.
  const UpdaterConfig c = updater_config(test::fake_env({}));
  EXPECT_EQ(c.endpoint, kUpdateEndpoint);
  EXPECT_EQ(c.current_version, "0.3.3");
  EXPECT_EQ(c.product, "Zuvant Downloader");
  EXPECT_EQ(c.executable, current_exe());
  EXPECT_TRUE(c.ca_file.empty());
  // The built-in key is a usable minisign public key, so the updater can be made.
  const auto updater = Updater::make(c);
  // On failure the error text is printed with the test's message.
  EXPECT_TRUE(updater) << updater.error();
}

// Tests point the real program at an update server of their own, in test mode only, on this
// machine only, and only with all three settings.
TEST(Config, TestUpdateServer) {
  const std::string key = "dGVzdCBrZXk=";
  const std::map<std::string, std::string> local = {
      {"ZUVANT_TEST_UPDATE_URL", "https://127.0.0.1:4431/latest.json"},
      {"ZUVANT_TEST_UPDATE_CA", "/tmp/cert.pem"},
      {"ZUVANT_TEST_UPDATE_KEY", key}};
  // The first map is taken by value and the second's entries overwrite it, so each case adds or
  // replaces variables without changing local; "another machine" replaces only the URL.
  const auto with = [](std::map<std::string, std::string> vars,
                       std::map<std::string, std::string> more) {
    for (auto& [k, v] : more) vars[k] = v;
    return vars;
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool used;
  };
  const Case cases[] = {
      {"test mode", with(local, {{"ZUVANT_DATA_DIR", "/tmp/d"}}), true},
      {"not in test mode", local, false},
      {"no certificate",
       [&] {
         // Starts from the full test-mode set and drops only the certificate, so the other two
         // settings alone must not be taken.
         auto v = with(local, {{"ZUVANT_DATA_DIR", "/tmp/d"}});
         v.erase("ZUVANT_TEST_UPDATE_CA");
         return v;
       }(),
       false},
      {"another machine",
       with(local, {{"ZUVANT_DATA_DIR", "/tmp/d"},
                    {"ZUVANT_TEST_UPDATE_URL", "https://updates.example/latest.json"}}),
       false},
  };
  for (const auto& c : cases) {
    const UpdaterConfig u = updater_config(test::fake_env(c.vars));
    if (c.used) {
      EXPECT_EQ(u.endpoint, "https://127.0.0.1:4431/latest.json") << c.name;
      EXPECT_EQ(u.ca_file, "/tmp/cert.pem") << c.name;
      EXPECT_EQ(u.pubkey, key) << c.name;
    } else {
      EXPECT_EQ(u.endpoint, kUpdateEndpoint) << c.name;
      EXPECT_EQ(u.ca_file, "") << c.name;
      EXPECT_EQ(u.pubkey, kUpdatePublicKey) << c.name;
    }
  }

  const std::vector<std::pair<std::string, std::optional<std::string>>> addresses = {
      {"https://127.0.0.1:8443/latest.json", "https://127.0.0.1:8443/latest.json"},
      {"https://[::1]/m.json", "https://[::1]/m.json"},
      {"HTTPS://LOCALHOST:9/a", "https://localhost:9/a"},
      {"https://0x7f.1/x", "https://127.0.0.1/x"},
      {"http://127.0.0.1/latest.json", std::nullopt},
      {"https://127.0.0.2/latest.json", std::nullopt},
      {"https://127.0.0.1.example/x", std::nullopt},
      {"https://user@127.0.0.1/x", std::nullopt},
      {"https://example.org\\@127.0.0.1/x", std::nullopt},
      {"https://127.0.0.1@example.org/x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [text, want] : addresses) EXPECT_EQ(loopback_https(text), want) << text;
}

TEST(Config, ScriptHashSource) {
  // The SHA-256 of the empty text, in the form a content security policy takes.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace zuvant
