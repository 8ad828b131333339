#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvant {
namespace {

TEST(Text, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},  // a real U+FFFD stays one
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two subparts
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", false, "\xEF\xBF\xBD"},  // truncated: one maximal subpart
      {"\xF0\x9F\x98"
       "x",
       false, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(ascii_upper("#ext-x-Key:method=sample-aes \xC3\xA9z"),
            "#EXT-X-KEY:METHOD=SAMPLE-AES \xC3\xA9Z");
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89Z"), "abc-\xC3\x89z");
}

TEST(Text, UnicodeLower) {
  const std::pair<std::string, std::string> cases[] = {
      {"EXE", "exe"},
      {"\xC3\x89XE", "\xC3\xA9xe"},  // É
      {"DES\xE2\x84\xAA", "desk"},   // the Kelvin sign lowers to k
      {"a\xFF", "a\xEF\xBF\xBD"},    // a faulty byte becomes U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

// One rule for the lines of a text, whether it is whole or arrives in pieces.
TEST(Text, Lines) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\nb\r", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // one carriage return goes with the line feed
      {"a\rb\n\n", {"a\rb", ""}},
      {"a\n\r", {"a", ""}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const auto& [text, want] : cases) {
    const auto whole = text_lines(text);
    EXPECT_EQ(std::vector<std::string>(whole.begin(), whole.end()), want) << text;
    // The same text a byte at a time.
    LineSplitter splitter;
    std::vector<std::string> pieces;
    for (const char c : text) {
      splitter.feed(std::string_view(&c, 1), [&](std::string_view line) {
        pieces.emplace_back(line);
        return true;
      });
    }
    if (auto last = splitter.rest()) pieces.push_back(*last);
    EXPECT_EQ(pieces, want) << text;
  }
}

// A line handler that returns false stops the splitter: no further line of what was fed.
TEST(Text, LineSplitterStops) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  const auto take_one = [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  };
  splitter.feed("one\ntwo\nthr", take_one);
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
  EXPECT_EQ(splitter.rest(), std::nullopt);
  splitter.feed("four\nfi", take_one);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "four"}));
  EXPECT_EQ(splitter.rest(), std::nullopt);
}

}  // namespace
}  // namespace zuvant
