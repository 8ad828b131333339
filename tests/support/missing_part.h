// For tests that need a part of the machine (a virtual display, a mount namespace, extended
// attributes): on a developer's machine without it they skip and say why; under CI (CI=true) the
// same is a failure, so that a CI machine without the part cannot pass without running the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zuvant::test {

// CI sets CI=true.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace zuvant::test

// Skips the current test with `message` (anything that streams into a test message), or under CI
// fails it. Returns from the calling function, as GTEST_SKIP does.
#define SKIP_OR_FAIL_UNDER_CI(message)                                      \
  do {                                                                      \
    if (::zuvant::test::under_ci()) GTEST_FAIL() << "CI=true: " << message; \
    GTEST_SKIP() << message;                                                \
  } while (false)
