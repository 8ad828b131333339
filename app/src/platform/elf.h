// A small reader of ELF files: what kind of file a program or a shared module is, for which
// machine it was built, whether it asks for a program interpreter, and which functions it exports.
// Every offset and size in the file is checked against the bytes at hand; nothing is trusted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zuvant {

// The machine that an ELF file was built for: its word size, its byte order and its processor.
struct ElfMachine {
  uint8_t word_class = 0;  // 1: 32-bit, 2: 64-bit (EI_CLASS)
  uint8_t byte_order = 0;  // 1: little-endian, 2: big-endian (EI_DATA)
  uint16_t processor = 0;  // e_machine

  bool operator==(const ElfMachine&) const = default;
};

// The types of ELF file that matter here (e_type).
inline constexpr uint16_t kElfExecutable = 2;  // ET_EXEC
inline constexpr uint16_t kElfShared = 3;      // ET_DYN: a shared library or a PIE program

struct ElfFile {
  ElfMachine machine;
  uint16_t type = 0;
  bool has_interpreter = false;       // a PT_INTERP program header: a program, not a library
  std::vector<std::string> exported;  // defined, visible function symbols of the dynamic table
};

// Why bytes are not a readable ELF file.
enum class ElfProblem {
  NotElf,     // no ELF magic, or an unknown class, byte order or version
  Truncated,  // a header, table or name reaches beyond the bytes, or overlaps the arithmetic
};

// Reads the ELF file in `bytes`. A file without a section table, or without a dynamic symbol
// table, reads with no exported symbols.
std::expected<ElfFile, ElfProblem> read_elf(std::string_view bytes);

// The machine of the running program, read from its own file's ELF header.
std::expected<ElfMachine, ElfProblem> running_machine();

}  // namespace zuvant
