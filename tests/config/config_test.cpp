#include "config/config.h"

#include <gtest/gtest.h>

#include "config/embedded.h"
#include "platform/env.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

TEST(Config, WindowPolicyAndPage) {
  const shell::AppConfig c = app_context();
  EXPECT_EQ(c.identifier, "com.zuvant.downloader");
  EXPECT_EQ(c.window.label, "main");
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
  EXPECT_EQ(embedded::icon_png().substr(1, 3), "PNG");
  EXPECT_EQ(kUpdateEndpoint.size(), 55u);
}

TEST(Config, UpdaterSettings) {
  EXPECT_EQ(kUpdatePublicKey.size(), 152u);
  const UpdaterConfig c = updater_config();
  EXPECT_EQ(c.endpoint, kUpdateEndpoint);
  EXPECT_EQ(c.current_version, "0.3.3");
  EXPECT_EQ(c.product, "Zuvant Downloader");
  EXPECT_EQ(c.executable, current_exe());
  EXPECT_TRUE(c.ca_file.empty());
  // The built-in key is a usable minisign public key, so the updater can be made.
  const auto updater = Updater::make(c);
  EXPECT_TRUE(updater) << updater.error();
}

TEST(Config, ScriptHashSource) {
  // The SHA-256 of the empty text, in the form a content security policy takes.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace zuvant
