/*
 * TempDir makes a new directory with a unique name under the system temporary directory and
 * deletes its whole tree on destruction; write_text and read_text move whole files as raw bytes
 * and throw when they fail.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zuvant::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "zuvant-test-XXXXXX").string();
  // mkdtemp writes the unique name into the template buffer itself, which is why the string is
  // kept afterwards.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The owner's permissions are added back to the top directory before removal; all errors are
  // swallowed so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace zuvant::test
