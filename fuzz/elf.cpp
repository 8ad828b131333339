// ELF files as an update delivers them: any bytes read without a fault, and what reads holds
// together (a known class and byte order, names without their ending zero).
#include "check.h"
#include "platform/elf.h"

using namespace zuvant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  const auto elf = read_elf(bytes);
  if (!elf) {
    FUZZ_CHECK(elf.error() == ElfProblem::NotElf || elf.error() == ElfProblem::Truncated);
    return 0;
  }
  FUZZ_CHECK(elf->machine.word_class == 1 || elf->machine.word_class == 2);
  FUZZ_CHECK(elf->machine.byte_order == 1 || elf->machine.byte_order == 2);
  FUZZ_CHECK(size >= (elf->machine.word_class == 2 ? 64u : 52u));
  for (const auto& name : elf->exported) {
    FUZZ_CHECK(!name.empty() && name.find('\0') == std::string::npos && name.size() < size);
  }
  return 0;
}
