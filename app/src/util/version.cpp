// The one definition of the running program's version. A build may name another version with
// ZUVANT_VERSION_OVERRIDE (the tests' next release); the program itself never does.
#include "util/version.h"

namespace zuvant {

#ifdef ZUVANT_VERSION_OVERRIDE
const std::string_view kVersion = ZUVANT_VERSION_OVERRIDE;
#else
const std::string_view kVersion = kSourceVersion;
#endif

}  // namespace zuvant
