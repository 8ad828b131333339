// What the fuzz targets share: a check that stops the run with the failed condition, and a
// private scratch folder for targets that touch files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// Unlike assert, never compiled out.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace zuvant::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own in memory (else under the system's temporary folder), made on
// first use and removed at exit.
const std::filesystem::path& scratch_dir();

}  // namespace zuvant::fuzz
