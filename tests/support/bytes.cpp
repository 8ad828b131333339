/*
 * Deterministic test bytes from a seeded xorshift64* generator, and a SHA-256 digest rendered as
 * lower-case hex through OpenSSL's one-shot digest call.
 */
#include "support/bytes.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace zuvant::test {

std::string pattern_bytes(uint64_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Adding 1 keeps seed 0 from giving a zero state, which the xorshift steps would never leave.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (uint64_t i = 0; i < size; ++i) {
    // xorshift64*
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // Each byte is the top 8 bits of the scrambled 64-bit product.
    out[i] = static_cast<char>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so a byte 0xA5 becomes "a5".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace zuvant::test
