/*
 * Shared setup for update tests: two minisign key pairs made once per suite, each test's own
 * directory and update server, an updater configuration aimed at them, and helpers that build
 * manifest JSON, sign release files with the main key, and compare error texts.
 */
#include "support/update_fixture.h"

#include "util/json_write.h"

namespace zuvant::test {

// The keys live in static raw pointers, so every test in the suite shares them and they are made
// only once.
void UpdateTest::SetUpTestSuite() {
  keys_dir_ = new TempDir;
  key_ = new SigningKey(make_signing_key(keys_dir_->path(), "maker"));
  other_key_ = new SigningKey(make_signing_key(keys_dir_->path(), "other"));
}

// Deleted in reverse order of creation, and reset to null so that a later suite starts from
// nothing.
void UpdateTest::TearDownTestSuite() {
  delete other_key_;
  delete key_;
  delete keys_dir_;
  other_key_ = nullptr;
  key_ = nullptr;
  keys_dir_ = nullptr;
}

// The configuration trusts the server's certificate file through `ca_file`, and every timeout is
// limited to a few seconds.
UpdaterConfig UpdateTest::config() const {
  UpdaterConfig c;
  c.endpoint = server_.url("/latest.json");
  c.pubkey = key_->pubkey;
  c.product = "Zuvant Downloader";
  c.current_version = "0.3.3";
  c.platform = "linux-x86_64";
  c.executable = program_;
  c.record = record_;
  c.ca_file = server_.ca_file();
  c.connect_timeout = std::chrono::seconds(5);
  c.manifest_timeout = std::chrono::seconds(10);
  c.stall_timeout = std::chrono::seconds(10);
  return c;
}

// For version "1.0" with no notes this gives
// {"version":"1.0","platforms":{"linux-x86_64":{"url":…,"signature":…,"module":{"url":…,"signature":…}}}};
// the final four braces close module, the platform entry, platforms and the root.
std::string UpdateTest::manifest(const std::string& version, const std::string& url,
                                 const std::string& signature, const std::string& module_url,
                                 const std::string& module_signature, const std::string& notes) {
  std::string out = "{\"version\":";
  json::append_string(out, version);
  if (!notes.empty()) {
    out += ",\"notes\":";
    json::append_string(out, notes);
  }
  out += ",\"platforms\":{\"linux-x86_64\":{\"url\":";
  json::append_string(out, url);
  out += ",\"signature\":";
  json::append_string(out, signature);
  out += ",\"module\":{\"url\":";
  json::append_string(out, module_url);
  out += ",\"signature\":";
  json::append_string(out, module_signature);
  return out + "}}}}";
}

void UpdateTest::offer(const std::string& version, const std::string& signature,
                       const std::string& module_signature, const std::string& notes,
                       const std::string& program_path) {
  // The manifest's program URL follows `program_path`, so a test can offer a file other than
  // "/program"; the module is always "/module".
  server_.serve("/latest.json", 200,
                manifest(version, server_.url(program_path), signature, server_.url("/module"),
                         module_signature, notes));
}

void UpdateTest::serve_files(const std::string& program, const std::string& module) {
  server_.serve("/program", 200, program);
  server_.serve("/module", 200, module);
}

// The trusted comment is the fixed product prefix followed by a space and the version.
std::string UpdateTest::sign_for(const std::string& version, std::string_view data) {
  return sign_data(*key_, data, "Zuvant Downloader " + version);
}

// Both files are signed with the main key for the same version; the second field is left empty.
Update UpdateTest::update_for(const std::string& version, const Release& release) const {
  return Update{version,
                std::nullopt,
                server_.url("/program"),
                sign_for(version, release.program),
                {server_.url("/module"), sign_for(version, release.module)}};
}

void UpdateTest::expect_error(const std::string& error, const std::string& expected,
                              const std::string& name) {
  // For example, "bad signature..." accepts any error that begins with "bad signature"; any other
  // expected text must match the error exactly.
  if (expected.ends_with("...")) {
    EXPECT_TRUE(error.starts_with(expected.substr(0, expected.size() - 3)))
        << name << ": " << error;
  } else {
    EXPECT_EQ(error, expected) << name;
  }
}

}  // namespace zuvant::test
