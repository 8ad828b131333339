#include "platform/elf.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace zuvant {
namespace {

bool exports(const ElfFile& f, std::string_view name) {
  return std::find(f.exported.begin(), f.exported.end(), name) != f.exported.end();
}

// The program and its window module as the build makes them: a position-independent program
// (a shared object by type, with an interpreter) and a module that exports its one entry.
TEST(Elf, ReadsTheProgramAndItsModule) {
  const auto machine = running_machine();
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->word_class, sizeof(void*) == 8 ? 2 : 1);

  const auto program = read_elf(test::read_text(ZUVANT_PROGRAM));
  ASSERT_TRUE(program);
  EXPECT_EQ(program->machine, *machine);
  EXPECT_TRUE(program->type == kElfShared || program->type == kElfExecutable);
  EXPECT_TRUE(program->has_interpreter);
  EXPECT_FALSE(exports(*program, "zuvant_shell_module"));

  const auto module = read_elf(test::read_text(ZUVANT_SHELL_MODULE));
  ASSERT_TRUE(module);
  EXPECT_EQ(module->machine, *machine);
  EXPECT_EQ(module->type, kElfShared);
  EXPECT_FALSE(module->has_interpreter);
  // The version script leaves the entry as the module's only exported function.
  EXPECT_EQ(module->exported, std::vector<std::string>{"zuvant_shell_module"});
}

// Damaged or foreign bytes: every table is checked against the bytes at hand.
TEST(Elf, RefusesWhatIsNoReadableElfFile) {
  const std::string module = test::read_text(ZUVANT_SHELL_MODULE);
  ASSERT_GT(module.size(), 64u);
  const bool wide = module[4] == 2;
  // Writes a little-endian number of `width` bytes at `at` (the build's files are little-endian
  // on the machines it runs on; the test says so first).
  ASSERT_EQ(module[5], 1);
  const auto with = [&](size_t at, size_t width, uint64_t value) {
    std::string out = module;
    for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  const size_t phoff = wide ? 32 : 28, shoff = wide ? 40 : 32, shnum = wide ? 60 : 48;
  const size_t word = wide ? 8 : 4;
  struct Case {
    std::string name;
    std::string bytes;
    ElfProblem problem;
  };
  const std::vector<Case> cases = {
      {"empty", "", ElfProblem::NotElf},
      {"a shell script", "#!/bin/sh\nexit 0\n", ElfProblem::NotElf},
      {"magic alone", "\x7f" "ELF", ElfProblem::NotElf},
      {"unknown class", with(4, 1, 3), ElfProblem::NotElf},
      {"unknown byte order", with(5, 1, 0), ElfProblem::NotElf},
      {"unknown version", with(6, 1, 2), ElfProblem::NotElf},
      {"identification alone", module.substr(0, 16), ElfProblem::Truncated},
      {"header cut short", module.substr(0, wide ? 63 : 51), ElfProblem::Truncated},
      {"program headers beyond the end", with(phoff, word, module.size()),
       ElfProblem::Truncated},
      {"program headers at an offset that wraps", with(phoff, word, ~uint64_t{0} - 8),
       ElfProblem::Truncated},
      {"sections beyond the end", with(shoff, word, module.size() - 8), ElfProblem::Truncated},
      {"more sections than bytes", with(shnum, 2, 0xffff), ElfProblem::Truncated},
      {"cut in its section table", module.substr(0, module.size() - 1), ElfProblem::Truncated},
  };
  for (const auto& c : cases) {
    const auto r = read_elf(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.problem) << c.name;
  }

  // A file for another processor reads, and says so.
  const auto foreign = read_elf(with(18, 2, 183));  // EM_AARCH64, or EM_X86_64 below
  const auto other = read_elf(with(18, 2, 62));
  ASSERT_TRUE(foreign && other);
  EXPECT_NE(foreign->machine, other->machine);
  EXPECT_EQ(foreign->exported, other->exported);
}

}  // namespace
}  // namespace zuvant
