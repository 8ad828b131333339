#include "update/updater.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "net/http_session.h"
#include "platform/file.h"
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
    if (piece.size() > limit - answer.body.size()) {
      too_large = true;
      return false;  // stops the transfer
    }
    answer.body.append(piece);
    return true;
  });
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
  if (total.count() > 0) {
    request.total_limit = total;
  } else {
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
  std::optional<ReleaseFile> module;
};

struct Manifest {
  std::string platform;  // the entry wanted, set before reading
  std::string version;
  std::optional<std::string> notes;
  std::optional<PlatformEntry> entry;
};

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
  std::vector<std::string> seen;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    if (std::find(seen.begin(), seen.end(), **key) != seen.end()) {
      return std::unexpected(r.error("duplicate platform `" + **key + "`"));
    }
    seen.push_back(**key);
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
  m.platform = std::string(platform);
  if (auto res = json::read_record(r, m, "Manifest", kFields); !res) {
    return std::unexpected(res.error());
  }
  return m;
}

}  // namespace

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
    return std::unexpected("The release manifest's version is not a valid version: " +
                           lossy_utf8(m->version));
  }
  if (compare_semver(*offered, current) <= 0) return std::optional<Update>();
  if (!m->entry) {
    return std::unexpected("The release " + m->version + " has no program for " +
                           std::string(platform));
  }
  if (!m->entry->module) {
    return std::unexpected("The release " + m->version + " has no window module for " +
                           std::string(platform));
  }
  if (!is_https(m->entry->url) || !is_https(m->entry->module->url)) {
    return std::unexpected("The release " + m->version + " is not offered over HTTPS");
  }
  return Update{m->version, std::move(m->notes), std::move(m->entry->url),
                std::move(m->entry->signature), std::move(*m->entry->module)};
}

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
  auto answer =
      https_get(*client_, update_request(config_, config_.endpoint, config_.manifest_timeout),
                config_.max_manifest_bytes, "Update check failed");
  if (!answer) return std::unexpected(answer.error());
  if (!success_status(answer->status)) {
    return std::unexpected("Update check failed with status: " + status_text(answer->status));
  }
  return read_manifest(answer->body, current_, config_.platform);
}

std::expected<Release, std::string> Updater::download(const Update& update) const {
  Release release;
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
  if (auto ok = verify(update, release); !ok) return std::unexpected(ok.error());
  return release;
}

std::expected<void, std::string> Updater::verify_file(const Update& update, std::string_view bytes,
                                                      const std::string& signature) const {
  auto comment = verify_minisign(key_, bytes, signature);
  if (!comment) return std::unexpected(comment.error());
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
  return std::unexpected(std::string("The program file cannot be replaced"));
}

std::expected<void, std::string> Updater::install(const Update& update,
                                                  const Release& release) const {
  if (auto ok = verify(update, release); !ok) return ok;
  // The version names a file: only a valid version (which has no "/") gets that far.
  if (!parse_semver(update.version)) {
    return std::unexpected("The update's version is not a valid version: " + update.version);
  }
  const auto mode = program_mode(config_.executable);
  if (!mode) return std::unexpected(std::string("The program file cannot be found"));
  // The module first, under its own version's name: the running program keeps its module, and
  // the new program finds its own once it is in place.
  const auto module = shell_module_path(config_.executable, update.version);
  // Writable by no one but its owner, or the program would refuse to load it.
  if (auto ok = put_file(module, release.module, *mode & ~mode_t{022}); !ok) {
    return std::unexpected("The new window module could not be written: " + ok.error().text());
  }
  // The program last, with the old program's permissions.
  if (auto ok = put_file(config_.executable, release.program, *mode); !ok) {
    remove_file(module);
    return std::unexpected("The new program could not be written: " + ok.error().text());
  }
  return restart();
}

std::expected<void, std::string> Updater::restart() const {
  if (config_.before_restart) config_.before_restart();
  if (!start_detached(config_.executable, {config_.executable.string()})) {
    return std::unexpected(std::string("The new program could not be started"));
  }
  end_process(0);
}

}  // namespace zuvant
