/*
 * Tests parse_semver and compare_semver. It checks chains that must rank strictly upward in both
 * directions, versions that differ only in build metadata and must rank equal, the parts a parse
 * yields, and which texts parse at all. The parts are held as digit strings, and the twenty-digit
 * chain shows that they rank correctly past 64-bit range.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace zuvant {
namespace {

// Reports a text that does not parse as a test failure and then answers equal, so one bad text
// does not stop the chain loop.
std::strong_ordering order(const char* a, const char* b) {
  const auto x = parse_semver(a);
  const auto y = parse_semver(b);
  if (!x || !y) ADD_FAILURE() << "not a version: " << (x ? b : a);
  return x && y ? compare_semver(*x, *y) : std::strong_ordering::equal;
}

// 1.0.0-10 ranks above 1.0.0-2 because numeric identifiers compare as numbers, and 1.0.0-10 ranks
// below 1.0.0-a because numeric ones rank below alphanumeric ones.
TEST(SemVer, AscendingChains) {
  // Each version ranks below the next one.
  const std::vector<std::vector<const char*>> chains = {
      {"0.3.3", "0.3.4", "0.3.9", "0.3.10", "0.4.0", "0.10.0", "1.0.0", "2.0.0", "10.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"0.3.3", "0.3.4-rc.1", "0.3.4"},
      {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-a", "1.0.0-a-b"},
      {"9.0.0", "99999999999999999999.0.0", "100000000000000000000.0.0"},
  };
  for (const auto& chain : chains) {
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      EXPECT_TRUE(order(chain[i], chain[i + 1]) < 0) << chain[i] << " < " << chain[i + 1];
      EXPECT_TRUE(order(chain[i + 1], chain[i]) > 0) << chain[i + 1] << " > " << chain[i];
    }
  }
}

TEST(SemVer, EqualPrecedence) {
  EXPECT_TRUE(order("0.3.3", "0.3.3") == 0);
  // Build metadata after '+' takes no part in precedence.
  EXPECT_TRUE(order("0.3.3+build.5", "0.3.3") == 0);
  EXPECT_TRUE(order("1.0.0-rc.1+a", "1.0.0-rc.1+b") == 0);
}

TEST(SemVer, ParsedParts) {
  const auto v = parse_semver("1.20.3-rc.1.x-y+sha.0a1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, "1");
  EXPECT_EQ(v->minor, "20");
  EXPECT_EQ(v->patch, "3");
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "sha.0a1");
}

// "1.2.3--" is valid because '-' may appear inside an identifier. "1.2.3-01" is refused for its
// leading zero, while "1.2.3+001" passes because build metadata has no such rule.
TEST(SemVer, ValidAndInvalidTexts) {
  for (const char* valid :
       {"0.0.0", "1.2.3-0", "1.2.3-0a", "1.2.3--", "1.2.3+001", "1.2.3-x.7+b"}) {
    EXPECT_TRUE(parse_semver(valid)) << valid;
  }
  for (const char* invalid : {"",       "1",         "1.2",        "1.2.3.4",        "v1.2.3",
                              "01.2.3", "1.02.3",    "1.2.03",     "1.2.-3",         " 1.2.3",
                              "1.2.3 ", "1.2.3-",    "1.2.3-01",   "1.2.3-a..b",     "1.2.3-a.",
                              "1.2.3+", "1.2.3+a+b", "1.2.3+a..b", "1.2.3-\xce\xb1", "1.2.3-a_b",
                              "a.b.c",  "1..3",      "1.2.3\n"}) {
    EXPECT_FALSE(parse_semver(invalid)) << '"' << invalid << '"';
  }
}

}  // namespace
}  // namespace zuvant
