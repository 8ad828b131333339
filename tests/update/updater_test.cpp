/*
 * Tests the updater's steps in the order an update takes them. These are reading the release
 * manifest, matching a signature's trusted comment to product and version, refusing bad
 * configurations, and checking over HTTPS against a local server. Then come downloading and
 * verifying both files, checking each ELF file's role, and installs or staging that fail and must
 * leave the program's folder as it was. The fixture tests share server_, dir_, program_ and
 * record_, and build signed updates with offer, sign_for and update_for. The manifest, comment,
 * configuration and ELF tests run without that fixture.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/elf.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"

namespace zuvant {
namespace {

using test::UpdateTest;

// Used only by the download tests, which sign and fetch it but never run it or check it as ELF, so
// a script is enough.
const std::string kProgram = "#!/bin/sh\nexit 0\n";
// Split into two literals so that the hex escape ends after 7f; written as one literal, the
// following 'E' would be read as another hex digit.
const std::string kModule = "\x7f" "ELF window module";

// read_manifest returns an error for a release it refuses, an empty result when nothing newer is
// offered, and otherwise the update for linux-x86_64; the table covers all three.
TEST(ReleaseManifest, Table) {
  const SemVer current = *parse_semver("0.3.3");
  const std::string entry =
      R"({"url":"https://h/p","signature":"sig","module":{"url":"https://h/m","signature":"msig"}})";
  // The entry as programs from before the window module knew it.
  const std::string whole_program = R"({"url":"https://h/p","signature":"sig"})";
  // Puts entry under linux-x86_64 with the given version and splices rest in after platforms, so
  // with("0.3.4", R"(,"notes":"N")") gives {"version":"0.3.4","platforms":{...},"notes":"N"}.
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
  // An update is offered only when the version ranks above 0.3.3: 0.3.4-rc.1 does, while
  // 0.3.3-rc.2 ranks below and 0.3.3+b7 equal. The rows with no newer version pass even when this
  // platform's entry is missing or lacks a module, since those are refused only for a newer
  // version.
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
      {"older, a whole program without a module",
       R"({"version":"0.3.2","platforms":{"linux-x86_64":)" + whole_program + "}}", "",
       std::nullopt},
      {"unknown keys in the entries skipped",
       R"({"version":"0.3.4","platforms":{"linux-x86_64":{"size":9,"url":"https://h/p",)"
       R"("module":{"signature":"msig","sha":[],"url":"https://h/m"},"signature":"sig"}}})",
       "0.3.4", std::nullopt},
  };
  // An empty c.version means the manifest parsed but offers nothing; otherwise every field must
  // come through from entry unchanged.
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
    EXPECT_EQ((*r)->module.url, "https://h/m") << c.name;
    EXPECT_EQ((*r)->module.signature, "msig") << c.name;
  }

  // These rows are a newer release that cannot be used; a plain-http address for either the
  // program or the module refuses it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"version":"0.3.4","platforms":{"linux-aarch64":)" + entry + "}}",
       "The release 0.3.4 has no program for linux-x86_64"},
      {R"({"version":"0.3.4","platforms":{"linux-x86_64":)" + whole_program + "}}",
       "The release 0.3.4 has no window module for linux-x86_64"},
      {R"({"version":"0.3.4","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s",)"
       R"("module":{"url":"https://h/m","signature":"m"}}}})",
       "The release 0.3.4 is not offered over HTTPS"},
      {R"({"version":"0.3.4","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s",)"
       R"("module":{"url":"http://h/m","signature":"m"}}}})",
       "The release 0.3.4 is not offered over HTTPS"},
      {with("v0.3.4"), "The release manifest's version is not a valid version: v0.3.4"},
      {with("0.3"), "The release manifest's version is not a valid version: 0.3"},
  };
  for (const auto& [text, error] : refused) {
    const auto r = read_manifest(text, current, "linux-x86_64");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  // Each text breaks the manifest's form rather than its content. The cases are a duplicate key at
  // the top level or inside platforms, a missing or wrongly typed field, and a bad url in another
  // platform's entry, which is checked too. They also include notes that are neither string nor
  // null, and text after the object.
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
           std::string(
               R"({"version":"0.3.4","platforms":{"linux-x86_64":{"url":"https://h/p",)"
               R"("signature":"s","module":{"url":"https://h/m"}}}})"),
           std::string(
               R"({"version":"0.3.4","platforms":{"linux-x86_64":{"url":"https://h/p",)"
               R"("signature":"s","module":"https://h/m"}}})"),
           std::string(R"({"version":"0.3.4"})"),
           with("0.3.4") + " {}",
       }) {
    const auto r = read_manifest(bad, current, "linux-x86_64");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("The release manifest is not valid: ")) << r.error();
  }
}

// The comment must begin with the exact product name, a space and the exact version, then end or
// go on after a space or tab. 0.3.40 and 0.3.4-rc.1 fail because the version runs on, and a
// lower-case or prefixed name also fails.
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

// Each copy changes one field of the good configuration: a plain-HTTP endpoint, a key missing its
// first four base64 characters, or a version that does not parse; make must refuse all three.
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
  offer("0.3.4", sign_for("0.3.4", kProgram), sign_for("0.3.4", kModule), "Notes");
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
  // Still one hit: the refused connection never got as far as a request.
  EXPECT_EQ(server_.hits("/latest.json"), 1);
}

TEST_F(UpdateTest, ManifestFailures) {
  // A status other than success is reported with its code and reason phrase.
  server_.serve("/latest.json", 500, "oops");
  EXPECT_EQ(Updater::make(config())->check().error(),
            "Update check failed with status: 500 Internal Server Error");

  // The 2000-byte signature makes the answer larger than the 1000-byte cap set below, so the check
  // fails on size alone.
  server_.serve("/latest.json", 200,
                manifest("0.3.4", server_.url("/p"), std::string(2000, 's'), server_.url("/m"), "m"));
  auto c = config();
  c.max_manifest_bytes = 1000;
  const auto big = Updater::make(c)->check();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Update check failed: the answer is larger than 1000 bytes");
}

// The manifest is not signed: each signed file is accepted only as the version its trusted
// comment names, so an old signed build cannot come back as a new one.
TEST_F(UpdateTest, DownloadAcceptsOnlyTheSignedVersion) {
  // The same good files are served in every row; only the signatures change, each made by our key
  // with a chosen trusted comment.
  serve_files(kProgram, kModule);
  const std::string good_program = sign_for("0.3.4", kProgram);
  const std::string good_module = sign_for("0.3.4", kModule);
  struct Case {
    std::string program_comment;  // empty: the good signature
    std::string module_comment;
    std::string error;            // empty: accepted
  };
  // Rows give program comment, module comment and expected error. The module is held to the same
  // product name and version as the program, and a comment with timestamp and file fields but no
  // product name is refused.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"", "Zuvant Downloader 0.3.4\ttimestamp:1700000000\tfile:zuvant-shell-0.3.4.so", ""},
      {"Zuvant Downloader 0.3.2", "",
       "The update's signature is not valid: it is not for Zuvant Downloader 0.3.4"},
      {"timestamp:1700000000\tfile:zuvant-downloader\thashed", "",
       "The update's signature is not valid: it is not for Zuvant Downloader 0.3.4"},
      {"Other Program 0.3.4", "",
       "The update's signature is not valid: it is not for Zuvant Downloader 0.3.4"},
      {"", "Zuvant Downloader 0.3.3",
       "The window module's signature is not valid: it is not for Zuvant Downloader 0.3.4"},
      {"", "Other Program 0.3.4",
       "The window module's signature is not valid: it is not for Zuvant Downloader 0.3.4"},
  };
  auto updater = Updater::make(config());
  ASSERT_TRUE(updater);
  for (const auto& c : cases) {
    // Built afresh for each row, in Update's field order: version, notes, program url and
    // signature, then the module's url and signature.
    const Update update{
        "0.3.4", std::nullopt, server_.url("/program"),
        c.program_comment.empty() ? good_program
                                  : test::sign_data(*key_, kProgram, c.program_comment),
        {server_.url("/module"), c.module_comment.empty()
                                     ? good_module
                                     : test::sign_data(*key_, kModule, c.module_comment)}};
    const auto release = updater->download(update);
    const std::string what = c.program_comment + " / " + c.module_comment;
    if (c.error.empty()) {
      ASSERT_TRUE(release) << what << ": " << release.error();
      EXPECT_EQ(release->program, kProgram);
      EXPECT_EQ(release->module, kModule);
    } else {
      ASSERT_FALSE(release) << what;
      EXPECT_EQ(release.error(), c.error);
    }
  }
}

// The update and its signatures stay fixed, and each row changes only what the server answers, so
// appended bytes or swapped files must fail verification.
TEST_F(UpdateTest, DownloadFailures) {
  auto updater = Updater::make(config());
  ASSERT_TRUE(updater);
  const Update update{"0.3.4",
                      std::nullopt,
                      server_.url("/program"),
                      sign_for("0.3.4", kProgram),
                      {server_.url("/module"), sign_for("0.3.4", kModule)}};
  struct Case {
    int program_status;
    std::string program;
    int module_status;
    std::string module;
    std::string error;
  };
  // When both files are wrong, as in the swapped row, the program's error is the one reported.
  const std::vector<Case> cases = {
      {404, "", 200, kModule, "Download request failed with status: 404 Not Found"},
      {503, "busy", 200, kModule, "Download request failed with status: 503 Service Unavailable"},
      {200, kProgram, 404, "", "Download request failed with status: 404 Not Found"},
      {200, kProgram + "tail", 200, kModule,
       "The update's signature is not valid: the signature does not match the file"},
      {200, kProgram, 200, kModule + "tail",
       "The window module's signature is not valid: the signature does not match the file"},
      // The two files swapped: each signature belongs to the other file.
      {200, kModule, 200, kProgram,
       "The update's signature is not valid: the signature does not match the file"},
  };
  for (const auto& c : cases) {
    server_.serve("/program", c.program_status, c.program);
    server_.serve("/module", c.module_status, c.module);
    const auto release = updater->download(update);
    ASSERT_FALSE(release) << c.error;
    EXPECT_EQ(release.error(), c.error);
  }
  // A file from a plain-HTTP address is never fetched.
  serve_files(kProgram, kModule);
  for (const bool module : {false, true}) {
    // Only one of the two addresses changes at a time, so each file's scheme is checked on its
    // own.
    Update http = update;
    (module ? http.module.url : http.url) = "http://127.0.0.1:9/p";
    const auto r = updater->download(http);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Download request failed: ")) << r.error();
  }
}

// `bytes` with every `from` replaced by `to` (of the same length).
std::string replaced(std::string bytes, std::string_view from, std::string_view to) {
  // Searches again from the replaced spot. Keeping the length equal leaves every offset in the ELF
  // file valid, so "zuvant_shell_module" becoming "zuvant_shell_modulx" changes only the exported
  // name.
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
    bytes.replace(at, from.size(), to);
  }
  return bytes;
}

// `bytes` of an ELF file built for processor `machine` instead (little-endian e_machine).
std::string for_machine(std::string bytes, uint16_t machine) {
  // Bytes 18 and 19 of the ELF header hold e_machine, low byte first: 183 is written as 0xB7, then
  // 0x00.
  bytes[18] = static_cast<char>(machine & 0xff);
  bytes[19] = static_cast<char>(machine >> 8);
  return bytes;
}

// Whether each file fits its role: an executable program, a shared module with the entry, both
// for this machine.
TEST(ElfRole, Table) {
  const auto machine = running_machine();
  ASSERT_TRUE(machine);
  const std::string program = test::read_text(ZUVANT_PROGRAM);
  const std::string module = test::read_text(ZUVANT_SHELL_MODULE);
  // Picks a processor number the running machine does not report: 183 when it reports 62,
  // otherwise 62.
  const uint16_t other_processor = machine->processor == 62 ? 183 : 62;
  struct Case {
    std::string name;
    std::string bytes;
    bool as_module;
    std::string error;  // empty: fits
  };
  const std::vector<Case> cases = {
      {"the program", program, false, ""},
      {"the module", module, true, ""},
      {"the module as the program", module, false, "it is a shared library, not a program"},
      {"the program as the module", program, true, "it is a program, not a shared library"},
      {"a program for another processor", for_machine(program, other_processor), false,
       "it is built for another kind of computer"},
      {"a module for another processor", for_machine(module, other_processor), true,
       "it is built for another kind of computer"},
      {"a module without the entry",
       replaced(module, "zuvant_shell_module", "zuvant_shell_modulx"), true,
       "it does not export zuvant_shell_module"},
      {"a script", "#!/bin/sh\nexit 0\n", false, "it is not an ELF file"},
      {"a cut module", module.substr(0, 40), true, "it is a damaged ELF file"},
  };
  for (const auto& c : cases) {
    // An empty entry name asks for a program; a non-empty one asks for a shared library that
    // exports that name.
    const auto r = check_elf_role(c.bytes, *machine, c.as_module ? "zuvant_shell_module" : "");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// An install that fails leaves the program file as it was, no module of the new version and no
// file of its own: files that do not fit their roles, a new program that does not run here with
// its module or answers another version, signatures that do not match.
// (A successful one ends its process: see the update commands' tests.)
TEST_F(UpdateTest, FailedInstallLeavesTheFolderAsItWas) {
  const std::string old_program = "#!/bin/sh\necho old\n";
  const std::string next_program = test::read_text(ZUVANT_NEXT_RELEASE);
  const std::string next_module = test::read_text(ZUVANT_NEXT_MODULE);
  const std::string version = ZUVANT_NEXT_VERSION;
  const auto machine = running_machine();
  ASSERT_TRUE(machine);
  const uint16_t other_processor = machine->processor == 62 ? 183 : 62;
  // Where an install would put the new module: beside the program, named after the new version.
  const auto module = dir_ / ("zuvant-shell-" + version + ".so");
  struct Case {
    std::string name;
    Release release;
    std::string error;  // the whole text, or its beginning when it ends in "..."
    bool module_name_taken = false;  // a folder stands where the module would go
    bool signed_other = false;       // the signatures are of the other pair
  };
  // The older program, the older module and a module of another interface all pass the role
  // checks, so only running the new program with its module shows the mismatch.
  const std::vector<Case> cases = {
      {"the two files swapped", {next_module, next_program},
       "The update's program does not fit this computer: it is a shared library, not a program"},
      {"the program twice", {next_program, next_program},
       "The update's window module does not fit this computer: it is a program, not a shared "
       "library"},
      {"a program for another processor", {for_machine(next_program, other_processor), next_module},
       "The update's program does not fit this computer: it is built for another kind of "
       "computer"},
      {"a module for another processor", {next_program, for_machine(next_module, other_processor)},
       "The update's window module does not fit this computer: it is built for another kind of "
       "computer"},
      {"the older program", {test::read_text(ZUVANT_PROGRAM), next_module},
       "The update's program does not run here: Zuvant Downloader: the window module ..."},
      {"the older module", {next_program, test::read_text(ZUVANT_SHELL_MODULE)},
       "The update's program does not run here: Zuvant Downloader: the window module ..."},
      {"a module of another interface", {next_program, test::read_text(ZUVANT_ODD_INTERFACE_MODULE)},
       "The update's program does not run here: Zuvant Downloader: the window module ..."},
      {"program bytes changed", {next_program, next_module},
       "The update's signature is not valid: the signature does not match the file", false, true},
      {"the module's name taken", {next_program, next_module},
       "The new window module's name is taken: " + module.string(), true},
  };
  // Files of the user's whose names look like an update's: never the updater's to remove.
  const std::vector<std::filesystem::path> users = {dir_ / "zuvant-shell-0.1.0.so",
                                                    dir_ / ".zuvant-downloader.update-abc123"};
  // Written once and checked after every row, so removing files by name pattern alone would be
  // caught.
  for (const auto& path : users) test::write_text(path, "the user's");
  for (const auto& c : cases) {
    // Each row starts from the same old program, so a partial write by an earlier row would show
    // up here.
    test::write_text(program_, old_program);
    if (c.module_name_taken) std::filesystem::create_directory(module);
    auto updater = Updater::make(config());
    ASSERT_TRUE(updater);
    // For signed_other, the program's signature is made over its bytes plus a space, so only the
    // program fails verification, while the module's signature still matches.
    const Update update =
        c.signed_other ? update_for(version, {c.release.program + " ", c.release.module})
                       : update_for(version, c.release);
    // install takes the bytes directly, as download would return them, so no server is involved.
    const auto r = updater->install(update, c.release);
    ASSERT_FALSE(r) << c.name;
    expect_error(r.error(), c.error, c.name);
    EXPECT_EQ(test::read_text(program_), old_program) << c.name;
    // Only the row that made a folder at the module's name leaves one, and no row may leave a
    // regular file there.
    EXPECT_EQ(std::filesystem::is_directory(module), c.module_name_taken) << c.name;
    EXPECT_FALSE(std::filesystem::is_regular_file(module)) << c.name;
    // Clears the folder so the next row starts without it.
    std::filesystem::remove(module);
    // No temporary file is left beside the program, and nothing stays noted.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      // Skips the user's lookalike files; any other entry whose name starts with a dot would be a
      // leftover temporary file.
      if (std::find(users.begin(), users.end(), e.path()) != users.end()) continue;
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << c.name << e.path();
    }
    EXPECT_FALSE(std::filesystem::exists(record_)) << c.name;
    for (const auto& path : users) EXPECT_EQ(test::read_text(path), "the user's") << c.name;
  }
  // A version that is no valid version never names a file, even with good signatures.
  const std::string bad_version = "0.3.4/../../x";
  auto updater = Updater::make(config());
  // sign_for names bad_version in both trusted comments, so the signature checks alone would pass;
  // the refusal has to come from the version text itself.
  const Update odd{bad_version,
                   std::nullopt,
                   server_.url("/program"),
                   sign_for(bad_version, next_program),
                   {server_.url("/module"), sign_for(bad_version, next_module)}};
  const auto r = updater->install(odd, {next_program, next_module});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update's version is not a valid version: 0.3.4/../../x");
  EXPECT_EQ(test::read_text(program_), old_program);
}

// A file already at the new module's name is never written over: one with the release's very
// module bytes (an earlier install of this release left it) is used as it is; any other refuses
// the update. Staging writes only its own temporary files, which go with it.
TEST_F(UpdateTest, StagingNeverWritesOverTheModuleName) {
  const std::string next_program = test::read_text(ZUVANT_NEXT_RELEASE);
  const std::string next_module = test::read_text(ZUVANT_NEXT_MODULE);
  const std::string version = ZUVANT_NEXT_VERSION;
  const auto module = dir_ / ("zuvant-shell-" + version + ".so");
  const Update update = update_for(version, {next_program, next_module});
  test::write_text(program_, "#!/bin/sh\necho old\n");
  auto updater = Updater::make(config());
  ASSERT_TRUE(updater);
  struct Case {
    std::string there;  // the bytes at the module's name
    bool staged;
  };
  // Only the release's exact module bytes count as a file left by an earlier install; one extra
  // byte is refused like any other file.
  for (const Case& c : {Case{next_module, true}, Case{next_module + "x", false},
                        Case{"a file of the user's", false}}) {
    test::write_text(module, c.there);
    {
      // The block ends staged before the folder is listed, so its temporary files must be gone by
      // then.
      auto staged = updater->stage(update, {next_program, next_module});
      ASSERT_EQ(staged.has_value(), c.staged) << (staged ? "" : staged.error());
      if (staged) {
        // module_in_place is set because the module at its name was used as it was, not written.
        EXPECT_TRUE(staged->module_in_place);
        EXPECT_EQ(test::read_text(staged->program), next_program);
      } else {
        EXPECT_EQ(staged.error(), "The new window module's name is taken: " + module.string());
      }
    }
    // Whatever was at the module's name, staged or refused, keeps its bytes.
    EXPECT_EQ(test::read_text(module), c.there);
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

// An install cut short with the new pair staged (the process ended before it could remove its
// temporary files) leaves them noted in the update record: the next start removes exactly those,
// and none of the user's files whose names look like them.
TEST_F(UpdateTest, CutShortStagingIsRemovedByRecord) {
  const std::string next_program = test::read_text(ZUVANT_NEXT_RELEASE);
  const std::string next_module = test::read_text(ZUVANT_NEXT_MODULE);
  const std::string version = ZUVANT_NEXT_VERSION;
  const Update update = update_for(version, {next_program, next_module});
  test::write_text(program_, "#!/bin/sh\necho old\n");
  // The running version's module, passed in keep below, must survive the clean-up even if it were
  // noted.
  const auto own_module = dir_ / "zuvant-shell-0.3.3.so";
  test::write_text(own_module, "old module");
  // The third name has the shape of the new module's temporary file, yet was never noted, so it
  // must stay.
  const std::vector<std::filesystem::path> users = {
      dir_ / "zuvant-shell-0.1.0.so", dir_ / ".zuvant-downloader.update-abc123",
      dir_ / (".zuvant-shell-" + version + ".so.update-Ab12Cd")};
  for (const auto& path : users) test::write_text(path, "the user's");
  auto updater = Updater::make(config());
  ASSERT_TRUE(updater);
  std::vector<std::filesystem::path> temporaries;
  {
    auto staged = updater->stage(update, {next_program, next_module});
    ASSERT_TRUE(staged) << staged.error();
    temporaries = {staged->program, staged->module};
    // The process ends here: nothing of its own runs any more, the staged pair's clean-up neither.
    staged->program.clear();
    staged->module.clear();
  }
  // The files must still exist here, or the clean-up below would prove nothing.
  for (const auto& path : temporaries) ASSERT_TRUE(std::filesystem::exists(path)) << path;

  const std::filesystem::path keep[] = {program_, own_module};
  // Only the record decides what is removed, so the user's lookalike names stay because they were
  // never noted.
  remove_noted_update_files(record_, keep);
  for (const auto& path : temporaries) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : users) EXPECT_EQ(test::read_text(path), "the user's") << path;
  EXPECT_EQ(test::read_text(program_), "#!/bin/sh\necho old\n");
  EXPECT_EQ(test::read_text(own_module), "old module");
  // The record itself is deleted once its files are handled.
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace zuvant
