#include "check.h"

#include <unistd.h>

#include <system_error>

namespace zuvant::fuzz {

namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    // Memory-backed where there is such a folder: saved files are synced to disk, which would
    // slow every run of the targets that save down to a crawl.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string templ = (base / "zuvant-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
    path = templ;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace zuvant::fuzz
