// Minisign signature files (and public-key files) as the updater receives them. A signature
// verifies only when it is one that the test key really made for the test program: the trusted
// comment that comes back is then that signature's own. Every refusal is one of the known texts.
#include <set>

#include <sodium.h>

#include "check.h"
#include "update/minisign.h"

using namespace zuvant;

namespace {

// A key made for these fuzz targets only (its secret half was never kept), and the program it
// signed, in the prehashed and in the legacy form (seed files in corpus/minisign).
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 932B6B526724E5C\n"
    "RWRcTnImtbYyCWzTspRJh8w8GA2C7Fy+c4syTcu6CK7vmd0ZGzmKxzTw\n";
constexpr std::string_view kProgram = "Zuvant Downloader fuzz program\n";

const std::set<std::string, std::less<>> kRefusals = {
    "the signature is not a minisign signature file",   "the signature uses an unknown algorithm",
    "the signature was made with another key",          "the signature does not match the file",
    "the trusted comment does not match its signature",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  static const MinisignKey key = parse_minisign_key_file(kPublicKeyFile).value();

  const auto verified = verify_minisign(key, kProgram, text);
  if (verified) {
    FUZZ_CHECK(*verified == "Zuvant Downloader 9.9.9" ||
               *verified == "Zuvant Downloader 9.9.9 legacy");
    // The same signature does not fit another program.
    FUZZ_CHECK(!verify_minisign(key, "Zuvant Downloader fuzz program", text));
  } else {
    FUZZ_CHECK(kRefusals.contains(verified.error()));
  }

  // The same bytes as a public-key file: a key that reads is written and read again to the same
  // key.
  if (const auto parsed = parse_minisign_key_file(text)) {
    unsigned char raw[42] = {'E', 'd'};
    std::copy(parsed->key_id.begin(), parsed->key_id.end(), raw + 2);
    std::copy(parsed->key.begin(), parsed->key.end(), raw + 10);
    char b64[sodium_base64_ENCODED_LEN(42, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    const auto again =
        parse_minisign_key_file("untrusted comment: again\n" + std::string(b64) + "\n");
    FUZZ_CHECK(again && again->key_id == parsed->key_id && again->key == parsed->key);
  }
  (void)decode_minisign_key(text);
  return 0;
}
