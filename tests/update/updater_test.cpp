#include "update/updater.h"

#include <gtest/gtest.h>

#include "support/update_fixture.h"

namespace zuvant {
namespace {

using test::UpdateTest;

const std::string kProgram = "#!/bin/sh\nexit 0\n";

TEST(ReleaseManifest, Table) {
  const SemVer current = *parse_semver("0.3.3");
  const std::string entry = R"({"url":"https://h/p","signature":"sig"})";
  const auto with = [&](const std::string& version, const std::string& rest = "") {
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":)" + entry + "}" + rest +
           "}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string version;  // the update offered; empty for none
    std::optional<std::string> notes;
  };
  const std::vector<Case> offered = {
      {"newer patch", with("0.3.4"), "0.3.4", std::nullopt},
      {"newer with notes", with("0.3.4", R"(,"notes":"Faster starts")"), "0.3.4", "Faster starts"},
      {"notes null", with("0.3.10", R"(,"notes":null)"), "0.3.10", std::nullopt},
      {"pre-release of the next", with("0.3.4-rc.1"), "0.3.4-rc.1", std::nullopt},
      {"unknown keys skipped", with("1.0.0", R"(,"pub_date":"2025-01-01","extra":[1,{}])"), "1.0.0",
       std::nullopt},
      {"the same version", with("0.3.3"), "", std::nullopt},
      {"the same version with build metadata", with("0.3.3+b7"), "", std::nullopt},
      {"older", with("0.3.2"), "", std::nullopt},
      {"pre-release of the running one", with("0.3.3-rc.2"), "", std::nullopt},
      {"older, nothing for this platform",
       R"({"version":"0.2.0","platforms":{"linux-aarch64":)" + entry + "}}", "", std::nullopt},
  };
  for (const Case& c : offered) {
    const auto r = read_manifest(c.text, current, "linux-x86_64");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    if (c.version.empty()) {
      EXPECT_FALSE(*r) << c.name;
      continue;
    }
    ASSERT_TRUE(*r) << c.name;
    EXPECT_EQ((*r)->version, c.version) << c.name;
    EXPECT_EQ((*r)->notes, c.notes) << c.name;
    EXPECT_EQ((*r)->url, "https://h/p") << c.name;
    EXPECT_EQ((*r)->signature, "sig") << c.name;
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"version":"0.3.4","platforms":{"linux-aarch64":)" + entry + "}}",
       "The release 0.3.4 has no program for linux-x86_64"},
      {R"({"version":"0.3.4","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})",
       "The release 0.3.4 is not offered over HTTPS"},
      {with("v0.3.4"), "The release manifest's version is not a valid version: v0.3.4"},
      {with("0.3"), "The release manifest's version is not a valid version: 0.3"},
  };
  for (const auto& [text, error] : refused) {
    const auto r = read_manifest(text, current, "linux-x86_64");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  for (const std::string& bad : {
           std::string("not json"),
           std::string(R"(["0.3.4",null,{}])"),
           with("0.3.4", R"(,"version":"0.3.5")"),
           R"({"version":"0.3.4","platforms":{"linux-x86_64":)" + entry +
               ",\"linux-x86_64\":" + entry + "}}",
           std::string(R"({"version":"0.3.4","platforms":{"linux-x86_64":{"url":"https://h/p"}}})"),
           R"({"version":"0.3.4","platforms":{"linux-x86_64":)" + entry +
               R"(,"linux-aarch64":{"url":7,"signature":"s"}}})",
           with("0.3.4", R"(,"notes":17)"),
           std::string(R"({"version":"0.3.4"})"),
           with("0.3.4") + " {}",
       }) {
    const auto r = read_manifest(bad, current, "linux-x86_64");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("The release manifest is not valid: ")) << r.error();
  }
}

TEST(TrustedComment, NamesProductAndVersion) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Zuvant Downloader 0.3.4", true},
      {"Zuvant Downloader 0.3.4\ttimestamp:1700000000\tfile:zuvant-downloader", true},
      {"Zuvant Downloader 0.3.4 linux-x86_64", true},
      {"Zuvant Downloader 0.3.40", false},
      {"Zuvant Downloader 0.3.4-rc.1", false},
      {"Zuvant Downloader 0.3.2", false},
      {"zuvant downloader 0.3.4", false},
      {"Other Program 0.3.4", false},
      {"built: Zuvant Downloader 0.3.4", false},
      {"timestamp:1700000000\tfile:zuvant-downloader\thashed", false},
      {"", false},
  };
  for (const auto& [comment, names] : cases) {
    EXPECT_EQ(trusted_comment_names(comment, "Zuvant Downloader", "0.3.4"), names) << comment;
  }
}

TEST(Updater, RefusesABadConfiguration) {
  UpdaterConfig good;
  good.endpoint = "https://h/latest.json";
  good.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjQ2MEY2MDYzN0EwQzc0QgpSV1JMeDZB"
      "M0J2Wmc5RFhoRm00N0tmVXQ4MDRQSk9mald5cnpGeVpyV0Z6WGpNZHAxaGhwZUhsZwo=";
  good.current_version = "0.3.3";
  ASSERT_TRUE(Updater::make(good));
  auto http = good;
  http.endpoint = "http://h/latest.json";
  auto key = good;
  key.pubkey = good.pubkey.substr(4);
  auto version = good;
  version.current_version = "0.3";
  for (const auto& c : {http, key, version}) EXPECT_FALSE(Updater::make(c));
}

TEST_F(UpdateTest, ChecksOverHttpsWithTheConfiguredCertificate) {
  offer("0.3.4", test::sign_data(*key_, kProgram, "Zuvant Downloader 0.3.4"), "Notes");
  auto updater = Updater::make(config());
  ASSERT_TRUE(updater) << updater.error();
  const auto update = updater->check();
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  EXPECT_EQ((*update)->version, "0.3.4");
  EXPECT_EQ((*update)->notes, "Notes");
  EXPECT_EQ((*update)->url, server_.url("/program"));

  // Without the test certificate the system's CA store decides, and it does not know the server.
  auto c = config();
  c.ca_file.clear();
  const auto untrusted = Updater::make(c)->check();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Update check failed: ")) << untrusted.error();
  EXPECT_EQ(server_.hits("/latest.json"), 1);
}

TEST_F(UpdateTest, ManifestFailures) {
  server_.serve("/latest.json", 500, "oops");
  EXPECT_EQ(Updater::make(config())->check().error(),
            "Update check failed with status: 500 Internal Server Error");

  server_.serve("/latest.json", 200, manifest("0.3.4", server_.url("/p"), std::string(2000, 's')));
  auto c = config();
  c.max_manifest_bytes = 1000;
  const auto big = Updater::make(c)->check();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Update check failed: the answer is larger than 1000 bytes");
}

// The manifest is not signed: a signed program is accepted only as the version its trusted
// comment names, so an old signed build cannot come back as a new one.
TEST_F(UpdateTest, DownloadAcceptsOnlyTheSignedVersion) {
  server_.serve("/program", 200, kProgram);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zuvant Downloader 0.3.4", ""},
      {"Zuvant Downloader 0.3.2",
       "The update's signature is not valid: it is not for Zuvant Downloader 0.3.4"},
      {"timestamp:1700000000\tfile:zuvant-downloader\thashed",
       "The update's signature is not valid: it is not for Zuvant Downloader 0.3.4"},
      {"Other Program 0.3.4",
       "The update's signature is not valid: it is not for Zuvant Downloader 0.3.4"},
  };
  auto updater = Updater::make(config());
  ASSERT_TRUE(updater);
  for (const auto& [comment, error] : cases) {
    const Update update{"0.3.4", std::nullopt, server_.url("/program"),
                        test::sign_data(*key_, kProgram, comment)};
    const auto bytes = updater->download(update);
    if (error.empty()) {
      ASSERT_TRUE(bytes) << comment << ": " << bytes.error();
      EXPECT_EQ(*bytes, kProgram);
    } else {
      ASSERT_FALSE(bytes) << comment;
      EXPECT_EQ(bytes.error(), error);
    }
  }
}

TEST_F(UpdateTest, DownloadFailures) {
  const std::string sig = test::sign_data(*key_, kProgram, "Zuvant Downloader 0.3.4");
  auto updater = Updater::make(config());
  ASSERT_TRUE(updater);
  struct Case {
    int status;
    std::string body;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {404, "", server_.url("/program"), "Download request failed with status: 404 Not Found"},
      {503, "busy", server_.url("/program"),
       "Download request failed with status: 503 Service Unavailable"},
      {200, kProgram + "tail", server_.url("/program"),
       "The update's signature is not valid: the signature does not match the file"},
  };
  for (const auto& c : cases) {
    server_.serve("/program", c.status, c.body);
    const auto bytes = updater->download(Update{"0.3.4", std::nullopt, c.url, sig});
    ASSERT_FALSE(bytes) << c.error;
    EXPECT_EQ(bytes.error(), c.error);
  }
  // A program from a plain-HTTP address is never fetched.
  const auto http = updater->download(Update{"0.3.4", std::nullopt, "http://127.0.0.1:9/p", sig});
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().starts_with("Download request failed: ")) << http.error();
}

}  // namespace
}  // namespace zuvant
