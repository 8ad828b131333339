#include "util/json_read.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

namespace zuvant::json {
namespace {

// Reads any value into nlohmann's document type, to compare with nlohmann's own parser.
Result<nlohmann::json> to_doc(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null: {
      if (auto n = r.null(); !n) return std::unexpected(n.error());
      return nlohmann::json(nullptr);
    }
    case Kind::Boolean: {
      auto b = r.boolean();
      if (!b) return std::unexpected(b.error());
      return nlohmann::json(*b);
    }
    case Kind::Number: {
      auto n = r.number();
      if (!n) return std::unexpected(n.error());
      const char* first = n->data();
      const char* last = first + n->size();
      if (n->find_first_of(".eE") == std::string_view::npos) {
        uint64_t u;
        if (std::from_chars(first, last, u).ec == std::errc() && (*n)[0] != '-')
          return nlohmann::json(u);
        int64_t i;
        if (std::from_chars(first, last, i).ec == std::errc()) return nlohmann::json(i);
      }
      double d;
      std::from_chars(first, last, d);
      return nlohmann::json(d);
    }
    case Kind::String: {
      auto s = r.string();
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(*s);
    }
    case Kind::Array: {
      if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
      auto out = nlohmann::json::array();
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto v = to_doc(r);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
    }
    case Kind::Object: {
      if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
      auto out = nlohmann::json::object();
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return out;
        auto v = to_doc(r);
        if (!v) return v;
        out[**key] = std::move(*v);
      }
    }
  }
  return std::unexpected(Error{"unreachable"});
}

Result<nlohmann::json> parse_ours(std::string_view text) {
  return read_whole<nlohmann::json>(text, to_doc);
}

const char* const kSamples[] = {
    "null",
    "true",
    "false",
    "0",
    "-0",
    "1",
    "-1",
    "12.5e-3",
    "1E+2",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775809",
    "\"\"",
    "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
    "\"\\u00e9\\u20AC\\ud83d\\ude00\"",
    "\"caf\xC3\xA9\"",
    "[]",
    "[1,2,3]",
    "{}",
    "{\"a\":{\"b\":[null,{}]}}",
    " \t\r\n[ 1 , \"x\" ] \n",
    // refused
    "",
    " ",
    "nul",
    "tru",
    "01",
    "-",
    "1.",
    ".5",
    "1e",
    "+1",
    "0x10",
    "NaN",
    "Infinity",
    "[1,]",
    "[,1]",
    "{\"a\":1,}",
    "{a:1}",
    "{\"a\" 1}",
    "{\"a\":}",
    "[1 2]",
    "\"unterminated",
    "'x'",
    "\"tab\there\"",
    "\"\\x\"",
    "\"\\u12\"",
    "\"\\ud800\"",
    "\"\\udc00\"",
    "\"\\ud800\\u0041\"",
    "\"\xFF\"",
    "\"\xC3\"",
    "[1]]",
    "{}{}",
    "[1] x",
    "/* c */ 1",
    "[\"a\"\x01]",
};

// Our reader accepts exactly what nlohmann accepts, and reads the same values.
TEST(JsonRead, AgreesWithNlohmannOnSamples) {
  for (const char* text : kSamples) {
    const auto ours = parse_ours(text);
    nlohmann::json theirs;
    bool theirs_ok = true;
    try {
      theirs = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      theirs_ok = false;
    }
    ASSERT_EQ(ours.has_value(), theirs_ok)
        << text << (ours ? "" : " ours: " + ours.error().message);
    if (theirs_ok) {
      EXPECT_EQ(*ours, theirs) << text;
    }
  }
}

// Random byte edits of valid documents: acceptance agrees with nlohmann, and nothing crashes.
TEST(JsonRead, AgreesWithNlohmannOnMutations) {
  const std::string seeds[] = {
      R"({"id":1,"list":[1.5,-2,"x\u00e9",true,null],"o":{"k":"v"}})",
      R"([{"a":[[[]]]},"s\n",0.25e1,{"b":false}])",
  };
  const char alphabet[] = "{}[]\",:.-+eE0159\\u aznlt\x01\xC3\xFF";
  std::mt19937 gen(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[i % 2];
    const int edits = 1 + static_cast<int>(gen() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = gen() % (text.size() + 1);
      const char c = alphabet[gen() % (sizeof alphabet - 1)];
      switch (gen() % 3) {
        case 0:
          text.insert(pos, 1, c);
          break;
        case 1:
          if (pos < text.size()) text.erase(pos, 1);
          break;
        default:
          if (pos < text.size()) text[pos] = c;
      }
    }
    const auto ours = parse_ours(text);
    bool theirs_ok = true;
    nlohmann::json theirs;
    try {
      theirs = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      theirs_ok = false;
    }
    ASSERT_EQ(ours.has_value(), theirs_ok) << text;
    if (theirs_ok) {
      ASSERT_EQ(*ours, theirs) << text;
    }
  }
}

TEST(JsonRead, RefusesWhatNlohmannWouldLetThrough) {
  // A byte-order mark is not white space.
  EXPECT_FALSE(parse_ours("\xEF\xBB\xBF[]"));
  // Nesting is bounded: 128 levels read, one more is refused, and a very deep input is refused
  // without exhausting the stack, also when it is only being skipped.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_ours(nested(128)));
  auto deep = parse_ours(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
  EXPECT_FALSE(parse_ours(nested(100000)));
  const std::string very_deep = nested(100000);
  Reader skipper(very_deep);
  EXPECT_FALSE(skipper.skip());
  // Reals too large for 64 bits are refused; too small ones read as zero.
  Reader huge("1e400");
  EXPECT_FALSE(read_f64(huge));
  Reader tiny("-1e-400");
  auto zero = read_f64(tiny);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0.0);
  EXPECT_TRUE(std::signbit(*zero));
}

TEST(JsonRead, SkipReturnsTheRawValue) {
  Reader r(R"( {"a": [1, {"b": "]"}], "c": 2} tail)");
  auto raw = r.skip();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"a": [1, {"b": "]"}], "c": 2})");
  EXPECT_FALSE(r.finish());
}

TEST(JsonRead, TypedReadsAndTheirErrors) {
  struct Case {
    const char* text;
    const char* want;  // the value as text, or the start of the error
  };
  const auto run = [](auto read, const Case& c) {
    Reader r(c.text);
    auto v = read(r);
    if (v) return ::testing::PrintToString(*v);
    return v.error().message;
  };
  const Case u64_cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-0", "invalid value: integer `-0`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `1e2`, expected u64"},
      {"\"7\"", "invalid type: string \"7\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(run(read_u64, c).rfind(c.want, 0), 0u) << c.text;
  const Case u32_cases[] = {
      {"4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : u32_cases) EXPECT_EQ(run(read_u32, c).rfind(c.want, 0), 0u) << c.text;
  const Case f64_cases[] = {
      {"5", "5"},
      {"-2.5", "-2.5"},
      {"1e3", "1000"},
      {"true", "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(run(read_f64, c).rfind(c.want, 0), 0u) << c.text;
  const Case list_cases[] = {
      {"[]", "{}"},
      {"[\"a\",\"b\"]", "{ \"a\", \"b\" }"},
      {"[\"a\",1]", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : list_cases) EXPECT_EQ(run(read_text_list, c).rfind(c.want, 0), 0u) << c.text;
}

TEST(JsonRead, ErrorsCarryLineAndColumn) {
  auto v = parse_ours("[1,\n  x]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "expected value at line 2 column 2");
}

}  // namespace
}  // namespace zuvant::json
