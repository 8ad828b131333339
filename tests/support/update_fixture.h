// What update tests share: a signing key made once per test suite, a loopback HTTPS update
// server, and the updater's configuration pointed at both.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/signing.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "update/updater.h"

namespace zuvant::test {

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // The configuration of an updater that asks `server_` for "/latest.json", trusts its
  // certificate and replaces `program_`.
  UpdaterConfig config() const;

  // Serves a manifest that offers `version` with the program at "/program" (or at
  // `program_path`) and the window module at "/module", with their signatures; notes are left out
  // when empty.
  void offer(const std::string& version, const std::string& signature,
             const std::string& module_signature, const std::string& notes = "",
             const std::string& program_path = "/program");

  // Serves the two files of a release at "/program" and "/module".
  void serve_files(const std::string& program, const std::string& module);

  // A signature of `data` by the maker's key for `version` ("Zuvant Downloader <version>").
  static std::string sign_for(const std::string& version, std::string_view data);

  // The update that offers `version` with the files of `release` at "/program" and "/module",
  // each signed for it.
  Update update_for(const std::string& version, const Release& release) const;

  // Expects `error` to be `expected`, or to begin with it when `expected` ends in "...".
  static void expect_error(const std::string& error, const std::string& expected,
                           const std::string& name);

  // A manifest's text; notes are left out when empty.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature, const std::string& module_url,
                              const std::string& module_signature, const std::string& notes = "");

  static inline TempDir* keys_dir_ = nullptr;
  static inline SigningKey* key_ = nullptr;
  static inline SigningKey* other_key_ = nullptr;

  TempDir dir_;
  UpdateServer server_{dir_.path()};
  // A stand-in for the running program's file.
  std::filesystem::path program_ = dir_ / "zuvant-downloader";
  // The update record, in place of the data folder's.
  std::filesystem::path record_ = dir_ / "update-files";
};

}  // namespace zuvant::test
