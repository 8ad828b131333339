// The release manifest that the updater fetches. An offered update is newer than the running
// version, comes over HTTPS with its window module and is written and read again to the same
// update; every refusal is one of the updater's texts.
#include "check.h"
#include "update/updater.h"
#include "util/json_write.h"

using namespace zuvant;

namespace {

// The platform key that every read asks for; the refusal texts checked below name it literally, so
// the two must change together.
constexpr std::string_view kPlatform = "linux-x86_64";

// Writes an update back in the manifest's shape, with null notes when it has none and a single
// entry under kPlatform carrying the program and its nested module, so that read_manifest can take
// it in again.
std::string manifest_text(const Update& u) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("version");
  w.string(u.version);
  w.key("notes");
  if (u.notes) {
    w.string(*u.notes);
  } else {
    w.null();
  }
  w.key("platforms");
  w.begin_object();
  w.key(kPlatform);
  w.begin_object();
  w.key("url");
  w.string(u.url);
  w.key("signature");
  w.string(u.signature);
  w.key("module");
  w.begin_object();
  w.key("url");
  w.string(u.module.url);
  w.key("signature");
  w.string(u.module.signature);
  w.end_object();
  w.end_object();
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parsed once for all inputs; an offered update must compare newer than this.
  static const SemVer current = parse_semver("0.3.3").value();
  const auto text = fuzz::as_text(data, size);
  const auto read = read_manifest(text, current, kPlatform);
  if (!read) {
    const std::string& e = read.error();
    // Any refusal must start or end with one of the updater's known phrasings.
    FUZZ_CHECK(
        e.starts_with("The release manifest is not valid: ") ||
        e.starts_with("The release manifest's version is not a valid version: ") ||
        (e.starts_with("The release ") && (e.ends_with(" has no program for linux-x86_64") ||
                                           e.ends_with(" has no window module for linux-x86_64") ||
                                           e.ends_with(" is not offered over HTTPS"))));
    return 0;
  }
  // A read that succeeds but holds no update has nothing more to check.
  if (!*read) return 0;
  const Update& u = **read;
  const auto version = parse_semver(u.version);
  FUZZ_CHECK(version && compare_semver(*version, current) > 0);
  FUZZ_CHECK(u.url.size() > 8 && u.module.url.size() > 8);
  // The rewritten manifest must offer the same update again, field by field.
  const auto again = read_manifest(manifest_text(u), current, kPlatform);
  FUZZ_CHECK(again && *again);
  const Update& v = **again;
  FUZZ_CHECK(v.version == u.version && v.notes == u.notes && v.url == u.url &&
             v.signature == u.signature && v.module.url == u.module.url &&
             v.module.signature == u.module.signature);
  (void)trusted_comment_names(u.signature, "Zuvant Downloader", u.version);
  return 0;
}
