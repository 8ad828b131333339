/*
 * Reads minisign public keys and checks minisign signature files with libsodium. A key comes
 * either as the text of a public-key file or as the base64 of that whole file, which
 * decode_minisign_key unwraps before handing it to parse_minisign_key_file. verify_minisign checks
 * the Ed25519 signature over the data (over its BLAKE2b digest in the prehashed form) before the
 * global signature over that signature and the trusted comment, and returns the comment for the
 * caller to match against what it expects.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "util/text.h"

namespace zuvant {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Standard base64 (with padding) that decodes to exactly N bytes.
template <size_t N>
std::optional<std::array<unsigned char, N>> decode_exact(std::string_view b64) {
  // Decodes into a buffer of exactly N bytes: more input than fits makes decoding fail, `len`
  // catches less, and `end` must reach the input's end, so a stray character after the padding is
  // refused.
  std::array<unsigned char, N> out{};
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), N, b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != N || end != b64.data() + b64.size()) {
    return std::nullopt;
  }
  return out;
}

bool init_sodium() {
  // sodium_init runs once, on first use; the static keeps its outcome for every later call.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key_file(std::string_view text) {
  const auto lines = text_lines(text);
  // Exactly two lines: the untrusted comment, whose text is not checked, and the base64 key.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  }
  // Algorithm "Ed", key id, key.
  const auto raw = decode_exact<42>(lines[1]);
  if (!raw) return std::unexpected(std::string("the public key is not valid base64 of 42 bytes"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  MinisignKey key;
  // Bytes 0–1 are the algorithm, 2–9 the key id and 10–41 the Ed25519 key: 2 + 8 + 32 = 42.
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignKey, std::string> decode_minisign_key(std::string_view base64) {
  // A public-key file is two short lines; anything much longer is not one.
  std::string file(base64.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // The output buffer is as long as the base64 text, always enough since decoding shrinks it;
  // `len` then gives the true size for the resize below.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), base64.data(),
                        base64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size()) {
    return std::unexpected(std::string("the public key is not valid base64"));
  }
  file.resize(len);
  return parse_minisign_key_file(file);
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                        std::string_view data,
                                                        std::string_view signature) {
  if (!init_sodium()) return std::unexpected(std::string("the signature library is not usable"));
  const auto lines = text_lines(signature);
  // Four lines in fixed order: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  }
  // Algorithm, key id, signature.
  const auto sig = decode_exact<74>(lines[1]);
  // The signature line decodes to 74 bytes (2 of algorithm, 8 of key id, 64 of Ed25519 signature);
  // the global signature to exactly crypto_sign_BYTES.
  const auto global = decode_exact<crypto_sign_BYTES>(lines[3]);
  if (!sig || !global) {
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  }
  // The two forms differ only in the case of the second algorithm byte.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) {
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  }
  // Compared before any signature check, so a file made with another key gets its own error.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const unsigned char* ed_sig = sig->data() + 10;
  int bad = 0;
  if (prehashed) {
    // The prehashed form signs the 64-byte BLAKE2b digest of the data, taken with no key.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(ed_sig, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(ed_sig, reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size(), key.key.data());
  }
  if (bad != 0) return std::unexpected(std::string("the signature does not match the file"));

  // The global signature covers the file's signature followed by the trusted comment.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature's message is the 64 raw signature bytes followed by the comment without
  // its prefix, checked against the same public key.
  std::string signed_text(reinterpret_cast<const char*>(ed_sig), crypto_sign_BYTES);
  signed_text += comment;
  if (crypto_sign_verify_detached(global->data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  return std::string(comment);
}

}  // namespace zuvant
