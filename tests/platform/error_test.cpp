/*
 * Checks that SystemError::text gives the system's own message for a known code, and "Unknown
 * error N" for a number with no message, negative ones included.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zuvant {
namespace {

TEST(SystemError, TextIsTheSystemsOwn) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory"},
      {ENOSPC, "No space left on device"},
      {EACCES, "Permission denied"},
      {99999, "Unknown error 99999"},
      {-3, "Unknown error -3"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(SystemError{code}.text(), text) << code;
}

}  // namespace
}  // namespace zuvant
