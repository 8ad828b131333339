/*
 * Parses ELF bytes in stages over one bounds-checked reader. read_identity checks the magic,
 * class, byte order and version, and that the whole ELF header is present. read_elf then takes the
 * file type and the positions of the program and section tables from that header. has_interpreter
 * scans the program headers for PT_INTERP, and exported_functions walks each dynamic symbol table
 * together with the string table it links to. Numeric fields come through Bytes, and its optional
 * results are dereferenced only where an earlier holds() check or the header size covers the span
 * read. running_machine runs only the identification stage, on the running program's own file.
 */
#include "platform/elf.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "platform/io.h"

namespace zuvant {

namespace {

constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kLittleEndian = 1;
constexpr uint8_t kBigEndian = 2;
constexpr uint32_t kProgramInterpreter = 3;  // PT_INTERP
constexpr uint32_t kDynamicSymbols = 11;     // SHT_DYNSYM
constexpr uint8_t kFunction = 2;             // STT_FUNC
constexpr uint8_t kGlobal = 1;               // STB_GLOBAL
constexpr uint8_t kWeak = 2;                 // STB_WEAK
constexpr uint8_t kHidden = 2;               // STV_HIDDEN
constexpr uint8_t kInternal = 1;             // STV_INTERNAL
// The ELF header's identification and the two header sizes that the fields below need.
constexpr size_t kIdentSize = 16;
// These are the sizes of Elf32_Ehdr and Elf64_Ehdr; read_identity demands them, so read_elf can
// read any header field without checking.
constexpr size_t kHeaderSize32 = 52;
constexpr size_t kHeaderSize64 = 64;

// Reads unsigned numbers of the file's byte order and word size at checked offsets.
class Bytes {
 public:
  Bytes(std::string_view bytes, bool big_endian, bool wide)
      : bytes_(bytes), big_endian_(big_endian), wide_(wide) {}

  bool wide() const { return wide_; }
  size_t size() const { return bytes_.size(); }

  // Whether [offset, offset + length) lies within the bytes.
  bool holds(uint64_t offset, uint64_t length) const {
    // Written so that nothing overflows: offset 2^64-1 fails the first test, and offset 10 with
    // length 2^64-5 on 100 bytes fails the second, where offset + length would wrap.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  std::optional<uint64_t> number(uint64_t offset, size_t width) const {
    if (!holds(offset, width)) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      // Example: the bytes 34 12 read as width 2, little-endian, take index 1 first, giving 0x12,
      // then 0x34, so the value is 0x1234.
      const auto byte = static_cast<uint8_t>(bytes_[offset + (big_endian_ ? i : width - 1 - i)]);
      value = (value << 8) | byte;
    }
    return value;
  }
  std::optional<uint64_t> u8(uint64_t offset) const { return number(offset, 1); }
  std::optional<uint64_t> u16(uint64_t offset) const { return number(offset, 2); }
  std::optional<uint64_t> u32(uint64_t offset) const { return number(offset, 4); }
  // An address or offset: 4 bytes in a 32-bit file, 8 in a 64-bit one.
  std::optional<uint64_t> word(uint64_t offset) const { return number(offset, wide_ ? 8 : 4); }

  // The zero-ended text at `offset` within [table, table + table_size).
  std::optional<std::string> text(uint64_t table, uint64_t table_size, uint64_t offset) const {
    // A name offset at or past the table's end is refused before substr, which would otherwise
    // throw or read outside the table.
    if (!holds(table, table_size) || offset >= table_size) return std::nullopt;
    const std::string_view within = bytes_.substr(table + offset, table_size - offset);
    const size_t end = within.find('\0');
    // A name with no terminating zero inside its table counts as unreadable, not as a name that
    // runs to the table's end.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(within.substr(0, end));
  }

 private:
  std::string_view bytes_;
  bool big_endian_;
  bool wide_;
};

// The identification: magic, class, byte order and version.
std::expected<ElfMachine, ElfProblem> read_identity(std::string_view bytes) {
  if (bytes.size() < kIdentSize || bytes.substr(0, 4) != "\x7f" "ELF") {
    return std::unexpected(ElfProblem::NotElf);
  }
  ElfMachine machine;
  machine.word_class = static_cast<uint8_t>(bytes[4]);
  machine.byte_order = static_cast<uint8_t>(bytes[5]);
  if ((machine.word_class != kClass32 && machine.word_class != kClass64) ||
      (machine.byte_order != kLittleEndian && machine.byte_order != kBigEndian) || bytes[6] != 1) {
    return std::unexpected(ElfProblem::NotElf);
  }
  const size_t header = machine.word_class == kClass64 ? kHeaderSize64 : kHeaderSize32;
  if (bytes.size() < header) return std::unexpected(ElfProblem::Truncated);
  const Bytes b(bytes, machine.byte_order == kBigEndian, machine.word_class == kClass64);
  // Safe to dereference: e_machine at 18..19 lies inside both header sizes checked above.
  machine.processor = static_cast<uint16_t>(*b.u16(18));
  return machine;
}

// Where the header's table fields are, by word size.
struct HeaderLayout {
  size_t phoff, shoff, phentsize, phnum, shentsize, shnum;
};
constexpr HeaderLayout kLayout32{28, 32, 42, 44, 46, 48};
constexpr HeaderLayout kLayout64{32, 40, 54, 56, 58, 60};

// Whether a program header of type PT_INTERP is among the `count` at `offset`.
std::expected<bool, ElfProblem> has_interpreter(const Bytes& b, uint64_t offset, uint64_t entry,
                                                uint64_t count) {
  if (count == 0) return false;
  // p_type is the first field of an entry in both word sizes; an entry holds at least the fields.
  if (entry < (b.wide() ? 56u : 32u) || !b.holds(offset, entry * count)) {
    return std::unexpected(ElfProblem::Truncated);
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (*b.u32(offset + i * entry) == kProgramInterpreter) return true;
  }
  return false;
}

// The field offsets of a section header and of a symbol, by word size.
struct SectionLayout {
  size_t type, offset, size, link, entsize, min_entry;
};
// min_entry is the size of Elf32_Shdr or Elf64_Shdr, so every field offset here lies inside an
// entry of at least that size.
constexpr SectionLayout kSection32{4, 16, 20, 24, 36, 40};
constexpr SectionLayout kSection64{4, 24, 32, 40, 56, 64};
struct SymbolLayout {
  size_t name, info, other, shndx, min_entry;
};
// min_entry is the size of Elf32_Sym or Elf64_Sym. The 64-bit symbol puts info, other and shndx
// before its value and size.
constexpr SymbolLayout kSymbol32{0, 12, 13, 14, 16};
constexpr SymbolLayout kSymbol64{0, 4, 5, 6, 24};

// The defined, visible functions of every dynamic symbol table among the `count` sections at
// `offset`.
std::expected<std::vector<std::string>, ElfProblem> exported_functions(const Bytes& b,
                                                                       uint64_t offset,
                                                                       uint64_t entry,
                                                                       uint64_t count) {
  std::vector<std::string> out;
  if (count == 0) return out;
  const SectionLayout& s = b.wide() ? kSection64 : kSection32;
  const SymbolLayout& y = b.wide() ? kSymbol64 : kSymbol32;
  // This also makes every field read of section(i) below, and of section(link), fall inside
  // checked bytes.
  if (entry < s.min_entry || !b.holds(offset, entry * count)) {
    return std::unexpected(ElfProblem::Truncated);
  }
  const auto section = [&](uint64_t i) { return offset + i * entry; };
  for (uint64_t i = 0; i < count; ++i) {
    if (*b.u32(section(i) + s.type) != kDynamicSymbols) continue;
    const uint64_t table = *b.word(section(i) + s.offset);
    const uint64_t size = *b.word(section(i) + s.size);
    const uint64_t link = *b.u32(section(i) + s.link);
    const uint64_t symbol_size = *b.word(section(i) + s.entsize);
    // sh_link names the section of the symbol table's string table; it must be one of the sections
    // just checked.
    if (link >= count || symbol_size < y.min_entry || !b.holds(table, size)) {
      return std::unexpected(ElfProblem::Truncated);
    }
    const uint64_t strings = *b.word(section(link) + s.offset);
    const uint64_t strings_size = *b.word(section(link) + s.size);
    if (!b.holds(strings, strings_size)) return std::unexpected(ElfProblem::Truncated);
    // The test uses the remaining length, so it cannot overflow; a trailing partial entry is
    // ignored. Example: size 50 and entries of 24 give symbols at 0 and 24, and the 2 bytes left
    // at 48 stop the loop.
    for (uint64_t at = table; size - (at - table) >= symbol_size; at += symbol_size) {
      const auto info = *b.u8(at + y.info);
      // The low two bits of st_other are the visibility; default and protected both count as
      // visible.
      const auto visibility = *b.u8(at + y.other) & 3;
      const bool visible = visibility != kHidden && visibility != kInternal;
      const bool bound = (info >> 4) == kGlobal || (info >> 4) == kWeak;
      // The low nibble of st_info is the type and the high nibble the binding. Section index 0
      // (SHN_UNDEF) means the symbol is imported, not defined here.
      if ((info & 0xf) != kFunction || !bound || !visible || *b.u16(at + y.shndx) == 0) continue;
      auto name = b.text(strings, strings_size, *b.u32(at + y.name));
      if (!name) return std::unexpected(ElfProblem::Truncated);
      // A symbol with an empty name is skipped, not treated as an error.
      if (!name->empty()) out.push_back(std::move(*name));
    }
  }
  return out;
}

}  // namespace

std::expected<ElfFile, ElfProblem> read_elf(std::string_view bytes) {
  auto machine = read_identity(bytes);
  if (!machine) return std::unexpected(machine.error());
  const Bytes b(bytes, machine->byte_order == kBigEndian, machine->word_class == kClass64);
  const HeaderLayout& h = b.wide() ? kLayout64 : kLayout32;
  ElfFile file;
  file.machine = *machine;
  file.type = static_cast<uint16_t>(*b.u16(16));
  // The program-header fields are dereferenced without checks because read_identity has proved
  // that the whole header is present.
  auto interpreter = has_interpreter(b, *b.word(h.phoff), *b.u16(h.phentsize), *b.u16(h.phnum));
  if (!interpreter) return std::unexpected(interpreter.error());
  file.has_interpreter = *interpreter;
  auto exported = exported_functions(b, *b.word(h.shoff), *b.u16(h.shentsize), *b.u16(h.shnum));
  if (!exported) return std::unexpected(exported.error());
  file.exported = std::move(*exported);
  return file;
}

std::expected<ElfMachine, ElfProblem> running_machine() {
  // 64 bytes cover a 64-bit header; for a 32-bit program, read_identity needs only 52 of them.
  std::array<char, kHeaderSize64> head{};
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ElfProblem::NotElf);
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = read_some(fd, head.data() + got, head.size() - got);
    // An end of file or a read error stops early; read_identity then judges the shorter bytes,
    // giving NotElf or Truncated.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return read_identity(std::string_view(head.data(), got));
}

}  // namespace zuvant
