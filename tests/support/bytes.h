// Test data: deterministic file contents and their SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zuvant::test {

// `size` bytes that differ from position to position and from seed to seed.
std::string pattern_bytes(uint64_t size, uint32_t seed = 1);

// The SHA-256 of `data` in lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

}  // namespace zuvant::test
