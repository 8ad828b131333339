/*
 * Carries an update from check to restart. Updater::make checks the configuration and builds an
 * HTTPS-only client; check fetches the release manifest and gives an Update only when it offers a
 * newer version with a program and window module for this platform; download fetches both files
 * and verifies their minisign signatures. stage verifies again, checks that each file is the right
 * kind of ELF for this machine, writes both beside their final places with each temporary noted in
 * the update record, and runs the new program to confirm its version. install then swaps the files
 * in, restarts, and rolls everything back when the new program does not confirm.
 */
#include "update/updater.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "net/http_session.h"
#include "platform/elf.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/program.h"
#include "util/http_status.h"
#include "util/json_read.h"
#include "util/text.h"

namespace zuvant {

namespace {

// ---- HTTPS requests ----

// An answer whose status is a success comes with its body; another comes without.
struct Answer {
  long status = 0;
  // Empty whenever `status` is not 2xx.
  std::string body;
};

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

// One GET over the updater's client (https only, redirects included, the certificate checked
// against the system's CA store or the configured file), its body limited to `limit` bytes.
// `what` starts every error text.
std::expected<Answer, std::string> https_get(const HttpClient& client, const HttpRequest& request,
                                             size_t limit, std::string_view what) {
  // Every error text reads "<what>: <detail>".
  const auto fail = [&](std::string_view detail) {
    return std::unexpected(std::string(what) + ": " + std::string(detail));
  };
  HttpSession session(client);
  if (auto sent = session.send(request); !sent) return fail(sent.error().text);
  Answer answer;
  answer.status = session.status();
  // The body of a failed answer is not needed, whatever its size.
  if (!success_status(answer.status)) return answer;
  bool too_large = false;
  auto body = session.read_body([&](std::string_view piece) {
    // Written as a subtraction so nothing can overflow, since `answer.body` never grows past
    // `limit`: with limit 10 and 8 bytes held, a 3-byte piece stops the transfer (3 > 2).
    if (piece.size() > limit - answer.body.size()) {
      too_large = true;
      return false;  // stops the transfer
    }
    answer.body.append(piece);
    return true;
  });
  // Tested before `body`: when the callback stopped the transfer, the size limit is the reason
  // given.
  if (too_large) return fail("the answer is larger than " + std::to_string(limit) + " bytes");
  if (!body) return fail(body.error().text);
  return answer;
}

// A request with a time limit on the whole of it; without one (0), a transfer that all but stops
// for the stall time ends instead.
HttpRequest update_request(const UpdaterConfig& c, const std::string& url,
                           std::chrono::milliseconds total) {
  HttpRequest request;
  request.url = url;
  // A positive `total` bounds the whole request; zero, which downloads pass, leaves only the stall
  // rule, so a large file on a slow but moving link can finish.
  if (total.count() > 0) {
    request.total_limit = total;
  } else {
    // The cast truncates to whole seconds, then at least one is kept: 1500 ms gives 1 s, 400 ms
    // gives 0 s and so 1 s.
    const auto stall = std::chrono::duration_cast<std::chrono::seconds>(c.stall_timeout);
    request.low_speed = LowSpeedLimit{1024, std::max(stall, std::chrono::seconds(1))};
  }
  return request;
}

bool is_https(std::string_view url) {
  return url.size() > 8 && ascii_iequal(url.substr(0, 8), "https://");
}

// ---- The release manifest ----

struct PlatformEntry {
  std::string url;
  std::string signature;
  // Optional in the JSON, though read_manifest refuses an entry without it.
  std::optional<ReleaseFile> module;
};

struct Manifest {
  std::string platform;  // the entry wanted, set before reading
  std::string version;
  std::optional<std::string> notes;
  // Set only when `platforms` has a key equal to `platform`.
  std::optional<PlatformEntry> entry;
};

// Peeks without consuming, so read_record then reads the same object; a wrong kind gives an error
// naming `what`.
json::Result<void> expect_object(json::Reader& r, std::string_view what) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) return std::unexpected(json::invalid_type(r, what));
  return {};
}

json::Result<ReleaseFile> read_release_file(json::Reader& r) {
  static constexpr std::array<json::Field<ReleaseFile>, 2> kFields{{
      {"url", true, json::read_into<&ReleaseFile::url, json::read_text>},
      {"signature", true, json::read_into<&ReleaseFile::signature, json::read_text>},
  }};
  if (auto o = expect_object(r, "a release file"); !o) return std::unexpected(o.error());
  return json::read_record(r, "ReleaseFile", kFields);
}

json::Result<void> read_module(json::Reader& r, PlatformEntry& e) {
  auto file = read_release_file(r);
  if (!file) return std::unexpected(file.error());
  e.module = std::move(*file);
  return {};
}

json::Result<PlatformEntry> read_entry(json::Reader& r) {
  static constexpr std::array<json::Field<PlatformEntry>, 3> kFields{{
      {"url", true, json::read_into<&PlatformEntry::url, json::read_text>},
      {"signature", true, json::read_into<&PlatformEntry::signature, json::read_text>},
      {"module", false, read_module},
  }};
  if (auto o = expect_object(r, "a platform entry"); !o) return std::unexpected(o.error());
  return json::read_record(r, "PlatformEntry", kFields);
}

json::Result<void> read_notes(json::Reader& r, Manifest& m) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  // A null `notes` is consumed and leaves `notes` empty, as an absent one does.
  if (*kind == json::Kind::Null) return r.null();
  auto text = json::read_text(r);
  if (!text) return std::unexpected(text.error());
  m.notes = std::move(*text);
  return {};
}

// Every entry must be well formed; only the one for this platform is kept.
json::Result<void> read_platforms(json::Reader& r, Manifest& m) {
  if (auto o = expect_object(r, "a map of platforms"); !o) return o;
  if (auto b = r.begin_object(); !b) return b;
  // Keys already read; a repeated key is refused even for another platform.
  std::vector<std::string> seen;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty key result ends the object.
    if (!*key) return {};
    if (std::find(seen.begin(), seen.end(), **key) != seen.end()) {
      return std::unexpected(r.error("duplicate platform `" + **key + "`"));
    }
    seen.push_back(**key);
    // Every entry is read and checked, so one malformed entry for any platform fails the whole
    // manifest.
    auto entry = read_entry(r);
    if (!entry) return std::unexpected(entry.error());
    if (**key == m.platform) m.entry = std::move(*entry);
  }
}

json::Result<Manifest> read_manifest_record(json::Reader& r, std::string_view platform) {
  static constexpr std::array<json::Field<Manifest>, 3> kFields{{
      {"version", true, json::read_into<&Manifest::version, json::read_text>},
      {"notes", false, read_notes},
      {"platforms", true, read_platforms},
  }};
  if (auto o = expect_object(r, "a release manifest"); !o) return std::unexpected(o.error());
  Manifest m;
  // Set before reading so that read_platforms can pick out the wanted entry.
  m.platform = std::string(platform);
  if (auto res = json::read_record(r, m, "Manifest", kFields); !res) {
    return std::unexpected(res.error());
  }
  return m;
}

}  // namespace

// Chosen at build time from the target's architecture; the text must match a key of the manifest's
// `platforms` map. Only 64-bit RISC-V gets a name of its own.
std::string_view update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
  return "linux-unknown";
#endif
}

bool trusted_comment_names(std::string_view comment, std::string_view product,
                           std::string_view version) {
  const std::string head = std::string(product) + " " + std::string(version);
  if (!comment.starts_with(head)) return false;
  comment.remove_prefix(head.size());
  // The version must end at the comment's end or at a space or tab: with product "app" and version
  // "1.2.3", "app 1.2.3 signed" matches but "app 1.2.30" does not.
  return comment.empty() || comment[0] == ' ' || comment[0] == '\t';
}

std::expected<std::optional<Update>, std::string> read_manifest(std::string_view text,
                                                                const SemVer& current,
                                                                std::string_view platform) {
  auto m = json::read_whole<Manifest>(
      text, [&](json::Reader& r) { return read_manifest_record(r, platform); });
  if (!m) return std::unexpected("The release manifest is not valid: " + m.error().message);
  const auto offered = parse_semver(m->version);
  if (!offered) {
    // The version comes from the network, so it is shown through lossy_utf8.
    return std::unexpected("The release manifest's version is not a valid version: " +
                           lossy_utf8(m->version));
  }
  // Equal or older means no update; this is tested before the platform entry, so a manifest
  // lacking this platform is no error while nothing newer is offered.
  if (compare_semver(*offered, current) <= 0) return std::optional<Update>();
  if (!m->entry) {
    return std::unexpected("The release " + m->version + " has no program for " +
                           std::string(platform));
  }
  // A release is installed only as program and module together, so a missing module refuses it
  // here.
  if (!m->entry->module) {
    return std::unexpected("The release " + m->version + " has no window module for " +
                           std::string(platform));
  }
  // Checked here so that the refusal names the release instead of failing later during the
  // download.
  if (!is_https(m->entry->url) || !is_https(m->entry->module->url)) {
    return std::unexpected("The release " + m->version + " is not offered over HTTPS");
  }
  return Update{m->version, std::move(m->notes), std::move(m->entry->url),
                std::move(m->entry->signature), std::move(*m->entry->module)};
}

// Fails on a bad address, key or running version before any client is made.
std::expected<Updater, std::string> Updater::make(UpdaterConfig config) {
  if (!is_https(config.endpoint)) {
    return std::unexpected(std::string("The update address is not an https address"));
  }
  auto key = decode_minisign_key(config.pubkey);
  if (!key) return std::unexpected("The update key is not valid: " + key.error());
  auto current = parse_semver(config.current_version);
  if (!current) {
    return std::unexpected("The running version is not a valid version: " + config.current_version);
  }
  HttpClient::Options options;
  // The user agent reads "<product>/<running version>".
  options.user_agent = config.product + "/" + config.current_version;
  options.connect_timeout = config.connect_timeout;
  options.https_only = true;
  options.ca_file = config.ca_file;
  auto client = HttpClient::create(std::move(options));
  if (!client)
    return std::unexpected("The update's HTTP client could not start: " + client.error());
  return Updater(std::move(config), *key, std::move(*current), std::move(*client));
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  // The manifest request uses manifest_timeout; when that is zero only the stall rule of
  // update_request applies.
  auto answer =
      https_get(*client_, update_request(config_, config_.endpoint, config_.manifest_timeout),
                config_.max_manifest_bytes, "Update check failed");
  if (!answer) return std::unexpected(answer.error());
  // https_get succeeds on any status it receives; a non-2xx one arrives here without a body.
  if (!success_status(answer->status)) {
    return std::unexpected("Update check failed with status: " + status_text(answer->status));
  }
  return read_manifest(answer->body, current_, config_.platform);
}

std::expected<Release, std::string> Updater::download(const Update& update) const {
  Release release;
  // Pairs each address with where its bytes go: the program first, then the module, both capped by
  // max_program_bytes and bound by the stall rule alone.
  const std::pair<const std::string*, std::string*> files[] = {
      {&update.url, &release.program}, {&update.module.url, &release.module}};
  for (const auto& [url, bytes] : files) {
    auto answer = https_get(*client_, update_request(config_, *url, std::chrono::milliseconds(0)),
                            config_.max_program_bytes, "Download request failed");
    if (!answer) return std::unexpected(answer.error());
    if (!success_status(answer->status)) {
      return std::unexpected("Download request failed with status: " + status_text(answer->status));
    }
    *bytes = std::move(answer->body);
  }
  // Signatures are checked only after both files are in memory; a failed check returns neither.
  if (auto ok = verify(update, release); !ok) return std::unexpected(ok.error());
  return release;
}

std::expected<void, std::string> Updater::verify_file(const Update& update, std::string_view bytes,
                                                      const std::string& signature) const {
  auto comment = verify_minisign(key_, bytes, signature);
  if (!comment) return std::unexpected(comment.error());
  // A valid signature is not enough: the trusted comment must name this product and the offered
  // version, so a genuine file of another release or product is refused.
  if (!trusted_comment_names(*comment, config_.product, update.version)) {
    return std::unexpected("it is not for " + config_.product + " " + update.version);
  }
  return {};
}

std::expected<void, std::string> Updater::verify(const Update& update,
                                                 const Release& release) const {
  if (auto ok = verify_file(update, release.program, update.signature); !ok) {
    return std::unexpected("The update's signature is not valid: " + ok.error());
  }
  if (auto ok = verify_file(update, release.module, update.module.signature); !ok) {
    return std::unexpected("The window module's signature is not valid: " + ok.error());
  }
  return {};
}

std::expected<void, std::string> Updater::check_install() const {
  const auto ok = check_replaceable(config_.executable);
  if (ok) return {};
  switch (ok.error().kind) {
    case ProgramFileProblem::Kind::NotKnown:
      return std::unexpected(std::string("The program file is not known"));
    case ProgramFileProblem::Kind::NotFound:
      return std::unexpected("The program file cannot be found: " + ok.error().error.text());
    case ProgramFileProblem::Kind::NotRegularFile:
      return std::unexpected(std::string("The program file is not a regular file"));
    case ProgramFileProblem::Kind::FolderRefuses:
      return std::unexpected("The program file cannot be replaced: " + ok.error().error.text());
  }
  // Reached only for a kind outside the cases above.
  return std::unexpected(std::string("The program file cannot be replaced"));
}

StagedRelease& StagedRelease::operator=(StagedRelease&& other) noexcept {
  if (this != &other) {
    // This object's own temporary files go first; std::exchange then leaves `other` with empty
    // paths, so its discard removes nothing now owned here.
    discard();
    version = std::move(other.version);
    program = std::exchange(other.program, {});
    module = std::exchange(other.module, {});
    module_in_place = other.module_in_place;
    record = std::move(other.record);
  }
  return *this;
}

// Removes each temporary file still held, drops its note in `record` and clears the path; install
// clears a path once its file is moved into place, so discard never touches a placed file.
void StagedRelease::discard() {
  for (auto* path : {&program, &module}) {
    if (!path->empty()) {
      remove_file(*path);
      forget_update_file(record, *path);
    }
    path->clear();
  }
}

std::expected<void, std::string> check_elf_role(std::string_view bytes, const ElfMachine& machine,
                                                std::string_view module_entry) {
  const auto elf = read_elf(bytes);
  if (!elf) {
    return std::unexpected(std::string(
        elf.error() == ElfProblem::NotElf ? "it is not an ELF file" : "it is a damaged ELF file"));
  }
  if (elf->machine != machine) {
    return std::unexpected(std::string("it is built for another kind of computer"));
  }
  // A program is an executable-type file, or a shared-type one with an interpreter (a
  // position-independent program); a shared-type file without an interpreter is a library.
  const bool program =
      elf->type == kElfExecutable || (elf->type == kElfShared && elf->has_interpreter);
  const bool library = elf->type == kElfShared && !elf->has_interpreter;
  // An empty `module_entry` asks for a program; a non-empty one asks for a library exporting that
  // symbol.
  if (module_entry.empty()) {
    if (program) return {};
    return std::unexpected(
        std::string(library ? "it is a shared library, not a program" : "it is not a program"));
  }
  if (!library) {
    return std::unexpected(std::string(program ? "it is a program, not a shared library"
                                               : "it is not a shared library"));
  }
  if (std::find(elf->exported.begin(), elf->exported.end(), module_entry) == elf->exported.end()) {
    return std::unexpected("it does not export " + std::string(module_entry));
  }
  return {};
}

std::expected<void, std::string> Updater::check_roles(const Release& release) const {
  // Both files must be built for the machine of the running program's own file.
  const auto machine = running_machine();
  if (!machine)
    return std::unexpected(std::string("The running program's own file cannot be read"));
  if (auto ok = check_elf_role(release.program, *machine, {}); !ok) {
    return std::unexpected("The update's program does not fit this computer: " + ok.error());
  }
  if (auto ok = check_elf_role(release.module, *machine, kShellModuleEntry); !ok) {
    return std::unexpected("The update's window module does not fit this computer: " + ok.error());
  }
  return {};
}

namespace {

// The first line of a program's output, for an error text.
std::string first_line(std::string_view text) {
  // The whole text is trimmed first, so leading blank lines are skipped: "\n  1.2.3\nmore" gives
  // "1.2.3".
  text = trim_unicode_space(text);
  return lossy_utf8(trim_unicode_space(text.substr(0, text.find('\n'))));
}

}  // namespace

std::expected<void, std::string> Updater::check_run(const StagedRelease& staged) const {
  // The staged program is run on the staged module, within check_timeout.
  const std::vector<std::string> args = {std::string(kCheckModuleArgument), staged.module.string()};
  auto run = run_captured(staged.program, args, config_.check_timeout, 4096);
  const std::string what = "The update's program does not run here: ";
  if (!run) return std::unexpected(what + run.error().text());
  if (run->timed_out) return std::unexpected(what + "it did not answer in time");
  if (run->exit_code != 0) {
    // On failure the first line of its error output is the reason.
    const std::string why = first_line(run->err);
    return std::unexpected(what + (why.empty() ? "it failed" : why));
  }
  const std::string answer = first_line(run->out);
  // A successful run must print exactly the release's version as its first line of output.
  if (answer != staged.version) {
    return std::unexpected("The update's program is of version " + answer + ", not " +
                           staged.version);
  }
  return {};
}

std::expected<StagedRelease, std::string> Updater::stage(const Update& update,
                                                         const Release& release) const {
  // Verified again: the release passed in need not be the one that download checked.
  if (auto ok = verify(update, release); !ok) return std::unexpected(ok.error());
  // The version names a file: only a valid version (which has no "/") gets that far.
  if (!parse_semver(update.version)) {
    return std::unexpected("The update's version is not a valid version: " + update.version);
  }
  if (auto ok = check_roles(release); !ok) return std::unexpected(ok.error());
  // The running program file's mode goes to both new files, the module's with group and others'
  // write bits cleared: 0775 gives 0755.
  const auto mode = program_mode(config_.executable);
  if (!mode) return std::unexpected(std::string("The program file cannot be found"));
  StagedRelease staged;
  staged.version = update.version;
  // The record path travels with the staged release, so its discard can drop the notes.
  staged.record = config_.record;
  // Each temporary file is noted before its bytes are written: an install cut short at any point
  // leaves nothing that the record does not know.
  const CreatedFn note = [&](const std::filesystem::path& path) {
    return note_update_file(config_.record, path);
  };
  // The module's place takes no file of someone else's; a module of this very release that an
  // earlier install left there is used as it is.
  const auto module_path = shell_module_path(config_.executable, update.version);
  if (entry_exists(module_path)) {
    // At most the new module's size is read; no read, or any difference, refuses the name.
    const auto there = read_plain_file(module_path, release.module.size());
    if (!there || *there != release.module) {
      return std::unexpected("The new window module's name is taken: " + path_text(module_path));
    }
    // install then leaves the module's place as it is instead of renaming into it.
    staged.module_in_place = true;
  }
  // Writable by no one but its owner, or the program would refuse to load it.
  auto module = write_beside(module_path, release.module, *mode & ~mode_t{022}, note);
  if (!module) {
    return std::unexpected("The new window module could not be written: " + module.error().text());
  }
  staged.module = std::move(*module);
  auto program = write_beside(config_.executable, release.program, *mode, note);
  if (!program) {
    return std::unexpected("The new program could not be written: " + program.error().text());
  }
  staged.program = std::move(*program);
  // By now both temporary files are noted, whatever happens to `staged` after a failed run.
  if (auto ok = check_run(staged); !ok) return std::unexpected(ok.error());
  return staged;
}

std::expected<void, std::string> Updater::install(const Update& update,
                                                  const Release& release) const {
  // Stages and installs in one call; the staged files stay local to it.
  auto staged = stage(update, release);
  if (!staged) return std::unexpected(staged.error());
  return install(*staged);
}

std::expected<void, std::string> Updater::install(StagedRelease& staged) const {
  const auto& program = config_.executable;
  const auto& record = config_.record;
  // The running version's module, which the new version no longer needs: noted now, removed by
  // the new program once it runs (the running program never removes its own).
  const auto old_module = shell_module_path(program, config_.current_version);
  // Noted only when a file stands there now; `old_module_noted` tells the rollback whether to drop
  // that note.
  const bool old_module_noted = file_identity(old_module).has_value();
  if (old_module_noted) {
    if (auto noted = note_update_file(record, old_module); !noted) {
      return std::unexpected("The update's record could not be written: " + noted.error().text());
    }
  }
  // The old program file stays whole under a second name until the new one runs.
  auto kept = link_beside(program);
  // link_beside gives the old program file a second name, the same file as `program` until the
  // swap; on failure only the old module's note needs undoing.
  if (!kept) {
    if (old_module_noted) forget_update_file(record, old_module);
    return std::unexpected("The program file could not be kept: " + kept.error().text());
  }
  const auto module_path = shell_module_path(program, staged.version);
  // Set once the module is renamed into its place, so the rollback removes only a module that this
  // call put there.
  bool module_placed = false;
  // Puts the old program file back and removes what was put in place, with their notes; `why`
  // heads the text.
  const auto roll_back = [&](std::string why) -> std::expected<void, std::string> {
    if (module_placed) remove_file(module_path);
    // The note may exist even though the rename failed, so it is dropped either way.
    forget_update_file(record, module_path);
    // Removes whatever temporary files are still held; paths already moved into place were
    // cleared.
    staged.discard();
    if (old_module_noted) forget_update_file(record, old_module);
    // Not noted any more: should it fail to go back, the kept old program stays for the user.
    forget_update_file(record, *kept);
    // Before the new program was put in place, both names still stand for the old file (and a
    // rename between them would do nothing): the second one goes.
    if (file_identity(program) == file_identity(*kept)) {
      remove_file(*kept);
    } else if (auto back = replace_with(*kept, program); !back) {
      return std::unexpected(why + ", and the old program could not be put back: " +
                             back.error().text());
    }
    return std::unexpected(std::move(why));
  };
  // Noting the kept name lets the next start remove that second name once it is no longer needed.
  if (auto noted = note_update_file(record, *kept); !noted) {
    return roll_back("The update's record could not be written: " + noted.error().text());
  }
  if (!staged.module_in_place) {
    // Noted under its own name before it gets there: the note names the staged file, so it
    // removes nothing else that may stand there.
    const auto identity = file_identity(staged.module);
    // Without the staged module's identity there is nothing the note could name.
    if (!identity) {
      return roll_back(std::string("The new window module could not be put in place: it is gone"));
    }
    if (auto noted = note_update_file(record, module_path, *identity); !noted) {
      return roll_back("The update's record could not be written: " + noted.error().text());
    }
    if (auto placed = rename_no_replace(staged.module, module_path); !placed) {
      return roll_back("The new window module could not be put in place: " + placed.error().text());
    }
    // The staged name no longer exists; clearing the path keeps discard away from the placed
    // module.
    forget_update_file(record, staged.module);
    staged.module.clear();
    module_placed = true;
  }
  // The swap itself: from here `program` names the new release.
  if (auto replaced = replace_with(staged.program, program); !replaced) {
    return roll_back("The new program could not be put in place: " + replaced.error().text());
  }
  forget_update_file(record, staged.program);
  staged.program.clear();

  // The configured hook runs just before the new program starts.
  if (config_.before_restart) config_.before_restart();
  // The new program gets kUpdateRestartArgument and a channel back to this process for the
  // handshake below.
  auto started =
      start_detached_with_channel(program, {program.string(), std::string(kUpdateRestartArgument)});
  if (!started) return roll_back("The new program could not be started: " + started.error().text());
  // Waits up to start_timeout for the new program's first line.
  const auto word = read_line_within(started->channel.get(), config_.start_timeout, 64);
  // Both sides must agree: the new program says it started and this one confirms; only then is the
  // kept old file removed and this process ended with status 0.
  if (word == kUpdateStarted && send_line(started->channel.get(), kUpdateConfirmed)) {
    remove_file(*kept);
    end_process(0);
  }
  // It ended, or says nothing: it is ended for good before the old program comes back.
  end_started_child(started->pid, std::chrono::seconds(5));
  // This also covers a new program that answered but could not be sent the confirmation.
  return roll_back(std::string("The new program did not start; the old version was put back"));
}

}  // namespace zuvant
