#include "util/json_write.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "util/json_read.h"

namespace zuvant::json {
namespace {

std::string real64(double v) {
  std::string s;
  append_real(s, v);
  return s;
}

std::string real32(float v) {
  std::string s;
  append_real(s, v);
  return s;
}

TEST(JsonWrite, NumbersKeepIntegersThatFitAndWriteTheRestAsReals) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"-1", "-1"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"9E9", "9000000000.0"},
      {"1.50", "1.5"},
      {"1e400", nullptr},
      {"\"1\"", nullptr},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    auto n = read_number(r);
    ASSERT_EQ(n.has_value(), c.out != nullptr) << c.in;
    if (!n) continue;
    std::string out;
    append_number(out, *n);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, NumberFormAtBothWidths) {
  const std::pair<double, const char*> doubles[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1500.0, "1500.0"},
      {1536.25, "1536.25"},
      {12.5, "12.5"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : doubles) EXPECT_EQ(real64(v), want) << want;

  const std::pair<float, const char*> floats[] = {
      {0.0f, "0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},  // judged at 32 bits, not by the digits of its widening
      {1.0f / 3.0f, "0.33333334"},
      {0.5f, "0.5"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [v, want] : floats) EXPECT_EQ(real32(v), want) << want;
}

// Every finite bit pattern written and read back gives the same bits.
TEST(JsonWrite, RealsRoundTripAtBothWidths) {
  std::mt19937_64 gen(20261213);
  int checked64 = 0, checked32 = 0;
  for (int i = 0; i < 200000; ++i) {
    const double d = std::bit_cast<double>(gen());
    if (std::isfinite(d)) {
      const std::string text = real64(d);
      Reader r(text);
      auto back = read_f64(r);
      ASSERT_TRUE(back.has_value()) << real64(d);
      ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(d)) << real64(d);
      ++checked64;
    }
    const float f = std::bit_cast<float>(static_cast<uint32_t>(gen()));
    if (std::isfinite(f)) {
      const std::string text = real32(f);
      Reader r(text);
      auto back = read_f64(r);
      ASSERT_TRUE(back.has_value()) << real32(f);
      ASSERT_EQ(std::bit_cast<uint32_t>(static_cast<float>(*back)), std::bit_cast<uint32_t>(f))
          << real32(f);
      ++checked32;
    }
  }
  EXPECT_GT(checked64, 100000);
  EXPECT_GT(checked32, 100000);
}

TEST(JsonWrite, StringEscapes) {
  std::string s;
  append_string(s, "q\"b\\n\nt\tx\x01 \x08\x0C\r\x1F\x7F/caf\xC3\xA9");
  EXPECT_EQ(s, R"("q\"b\\n\nt\tx\u0001 \b\f\r\u001f)"
               "\x7F/caf\xC3\xA9\"");
  s.clear();
  append_string(s, "bad \xFF byte");
  EXPECT_EQ(s, "\"bad \xEF\xBF\xBD byte\"");
}

TEST(JsonWrite, CompactAndPrettyForms) {
  const auto build = [](Writer& w) {
    w.begin_object();
    w.key("a");
    w.uint(1);
    w.key("list");
    w.begin_array();
    w.string("x");
    w.boolean(true);
    w.null();
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("obj");
    w.begin_object();
    w.end_object();
    w.key("r");
    w.real(2.0);
    w.end_object();
  };
  std::string compact, pretty;
  Writer c(compact);
  build(c);
  Writer p(pretty, Writer::Style::Pretty);
  build(p);
  EXPECT_EQ(compact, R"({"a":1,"list":["x",true,null],"empty":[],"obj":{},"r":2.0})");
  EXPECT_EQ(pretty,
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    true,\n    null\n  ],\n"
            "  \"empty\": [],\n  \"obj\": {},\n  \"r\": 2.0\n}");
}

}  // namespace
}  // namespace zuvant::json
