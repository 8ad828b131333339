// Minisign key pairs and signatures made by the real minisign program, for update tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zuvant::test {

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;  // the public-key file
  std::string pubkey;       // its base64, as the updater's configuration holds it
};

// A new key pair without a password, in `dir` under `name`.pub and `name`.key.
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

// The signature file's text for `data`, with the given trusted comment; `legacy` signs the data
// itself rather than its BLAKE2b-512 digest.
std::string sign_data(const SigningKey& key, std::string_view data,
                      const std::string& trusted_comment, bool legacy = false);

// Standard base64 with padding, and back (the decoding throws on bad input).
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace zuvant::test
