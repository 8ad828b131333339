// Minisign signatures over libsodium: public keys and signature files, in both the prehashed
// form ("ED": Ed25519 over the BLAKE2b-512 digest of the file) and the legacy form ("Ed":
// Ed25519 over the file itself), each with its key id and the global signature over the
// trusted comment.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace zuvant {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};  // Ed25519 public key
};

// The key in the text of a public-key file: an "untrusted comment: " line, then the key in
// base64. Line ends may be LF or CRLF.
std::expected<MinisignKey, std::string> parse_minisign_key_file(std::string_view text);

// The key as the configuration holds it: the standard base64 of the whole public-key file.
std::expected<MinisignKey, std::string> decode_minisign_key(std::string_view base64);

// Checks the text of a signature file against `data`: the signature line's algorithm and key id,
// the signature over the file, then the global signature over the trusted comment. Gives the
// trusted comment; the error text says what did not match.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                        std::string_view data,
                                                        std::string_view signature);

}  // namespace zuvant
