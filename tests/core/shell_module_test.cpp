/*
 * Checks how the window module is named and found. shell_module_name builds the file name from a
 * version, and shell_module_path places it beside the program file. The second test copies the
 * real program into a temporary folder, prepares one module case at a time and runs the program
 * without a display, comparing the exact reason it gives for not starting.
 */
#include "core/shell_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/version.h"

namespace zuvant {
namespace {

namespace fs = std::filesystem;

TEST(ShellModule, Names) {
  EXPECT_EQ(shell_module_name("0.3.3"), "zuvant-shell-0.3.3.so");
  EXPECT_EQ(shell_module_path("/opt/zuvant/zuvant-downloader", "0.3.4"),
            fs::path("/opt/zuvant/zuvant-shell-0.3.4.so"));
}

// The desktop program takes its window only from its own version's module beside its own file,
// as a regular file that no one else may change; otherwise it does not start and says why.
TEST(ShellModule, ProgramStartsOnlyWithItsOwnModule) {
  test::TempDir dir;
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  const auto program = bin / "zuvant-downloader";
  // With the program copied into bin, bin holds the only module path the program should check.
  fs::copy_file(ZUVANT_PROGRAM, program);
  const auto module = bin / shell_module_name(kVersion);
  // A folder on the search paths with a usable module in it: never looked at.
  fs::create_directories(dir / "lib");
  fs::copy_file(ZUVANT_SHELL_MODULE, dir / "lib" / shell_module_name(kVersion));

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string cause;  // after "Zuvant Downloader could not start: "
  };
  // Returns a preparer that copies a built module into place and sets its permissions; from and
  // mode are captured by value so each case keeps its own.
  const auto copy = [&](const char* from, fs::perms mode) {
    return [&, from, mode] {
      fs::copy_file(from, module);
      fs::permissions(module, mode);
    };
  };
  const std::string where = "the window module " + module.string();
  // Only the program's own module passes every check, so its run gets as far as the missing
  // display. Every other case stops earlier with the module path and a reason: missing, writable
  // by group or others, a symbolic link even to a usable module, a folder, a file too short,
  // another interface or another version.
  std::vector<Case> cases = {
      {"its own module", copy(ZUVANT_SHELL_MODULE, fs::perms(0755)),
       "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {"no module", [] {}, where + ": No such file or directory"},
      {"writable by the group", copy(ZUVANT_SHELL_MODULE, fs::perms(0775)),
       where + ": writable by other users"},
      {"writable by everyone", copy(ZUVANT_SHELL_MODULE, fs::perms(0757)),
       where + ": writable by other users"},
      {"a link to a module",
       [&] { fs::create_symlink(dir / "lib" / shell_module_name(kVersion), module); },
       where + ": a symbolic link, not the module itself"},
      {"a folder", [&] { fs::create_directory(module); }, where + ": not a regular file"},
      {"not a module", [&] { test::write_text(module, "not a module"); },
       where + ": file too short"},
      {"another interface", copy(ZUVANT_ODD_INTERFACE_MODULE, fs::perms(0755)),
       where + " was built for another interface"},
      {"another version", copy(ZUVANT_ODD_VERSION_MODULE, fs::perms(0755)),
       where + " is of version 0.0.1, not " + std::string(kVersion)},
  };
  // Giving the file another owner needs root, so this case is added only when running as root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [&] {
                       copy(ZUVANT_SHELL_MODULE, fs::perms(0755))();
                       ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0);
                     },
                     where + ": owned by another user"});
  }
  for (const auto& c : cases) {
    // The previous case's module, link or folder is removed first so that each case prepares from
    // nothing.
    fs::remove_all(module);
    c.prepare();
    test::RunOptions o;
    o.args = {program.string()};
    // Running from lib with lib on LD_LIBRARY_PATH puts a usable module on both lookup paths, and
    // the expected reasons show that neither path is used.
    o.cwd = (dir / "lib").string();
    o.env = {{"ZUVANT_DATA_DIR", (dir / "data").string()},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"LD_LIBRARY_PATH", (dir / "lib").string()}};
    const auto r = test::run_program(program.string(), o);
    EXPECT_EQ(r.exit_code, 101) << c.name;
    EXPECT_EQ(r.err, "Zuvant Downloader could not start: " + c.cause + "\n") << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
    // No data folder appears, since the module is checked before set-up creates anything.
    EXPECT_FALSE(fs::exists(dir / "data")) << c.name;
  }
}

}  // namespace
}  // namespace zuvant
