#include "util/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace zuvant {
namespace {

// The getters of the standard's URL object, built from the parser's accessors.
nlohmann::json getters(const Url& url) {
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  const std::string hostname = url.host().value_or("");
  nlohmann::json j;
  j["href"] = url.href();
  j["protocol"] = url.scheme() + ":";
  j["username"] = url.username();
  j["password"] = url.password();
  j["host"] = port.empty() ? hostname : hostname + ":" + port;
  j["hostname"] = hostname;
  j["port"] = port;
  j["pathname"] = url.path();
  j["search"] = url.query().value_or("").empty() ? "" : "?" + *url.query();
  j["hash"] = url.fragment().value_or("").empty() ? "" : "#" + *url.fragment();
  return j;
}

nlohmann::json load_fixture() {
  std::ifstream in(ZUVANT_URL_FIXTURE);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Every case of the fixture, whose expected answers come from Node's URL implementation.
TEST(UrlTest, MatchesReferenceImplementation) {
  const nlohmann::json cases = load_fixture();
  ASSERT_TRUE(cases.is_array());
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string input = c.at("input").get<std::string>();
    std::optional<Url> base;
    std::string label = "input " + nlohmann::json(input).dump();
    if (!c.at("base").is_null()) {
      const std::string base_text = c.at("base").get<std::string>();
      label += " base " + base_text;
      base = parse_url(base_text);
      ASSERT_TRUE(base.has_value()) << label;
    }
    SCOPED_TRACE(label);
    const auto url = parse_url(input, base ? &*base : nullptr);
    if (c.contains("failure")) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "did not parse";
      continue;
    }
    const nlohmann::json got = getters(*url);
    for (const auto& [field, value] : got.items()) {
      EXPECT_EQ(value, c.at(field)) << field;
    }
    // The serialised form parses back to itself.
    const auto again = parse_url(url->href());
    EXPECT_EQ(again ? again->href() : "(failure)", url->href());
  }
}

TEST(UrlTest, AccessorsCallersUse) {
  const auto site = parse_url("https://WWW.Example.ORG/x");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->host(), "www.example.org");

  const auto media = parse_url("http://h/media/Clip.Final.MP4?x=1#t");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->path(), "/media/Clip.Final.MP4");
  EXPECT_EQ(media->query(), "x=1");
  EXPECT_EQ(media->fragment(), "t");

  const auto mail = parse_url("mailto:someone@example.org");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->host().has_value());
  EXPECT_EQ(mail->path(), "someone@example.org");

  const auto file = parse_url("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host(), "");

  // Absent and empty query and fragment differ.
  const auto empty = parse_url("http://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_EQ(empty->href(), "http://h/?#");
  EXPECT_FALSE(site->query().has_value());
  EXPECT_FALSE(site->fragment().has_value());
}

TEST(UrlTest, HrefWithoutCredentials) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"https://user:secret@example.org:8443/p?q#f", "https://example.org:8443/p?q#f"},
      {"https://user@example.org/", "https://example.org/"},
      {"https://:secret@example.org/", "https://example.org/"},
      {"https://example.org/a@b", "https://example.org/a@b"},
      {"foo://u:p@h/x", "foo://h/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href_without_credentials(), c.expected);
  }
}

// Text that is not UTF-8 is read with U+FFFD in place of each ill-formed sequence.
TEST(UrlTest, IllFormedUtf8) {
  const auto path = parse_url("http://h/a\xFF\xC3(b?\xE2\x82#\xF0\x9F");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->href(), "http://h/a%EF%BF%BD%EF%BF%BD(b?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(
      parse_url("http://ex\xFF"
                "ample/"));
  const auto opaque_host = parse_url("foo://\xC0/");
  ASSERT_TRUE(opaque_host);
  EXPECT_EQ(opaque_host->host(), "%EF%BF%BD");
}

// Long inputs are handled in time and space proportional to their length.
TEST(UrlTest, LongInputs) {
  const std::string dots(200000, '.');
  std::string many_segments = "http://h/";
  for (int i = 0; i < 50000; ++i) many_segments += "a/../";
  const auto url = parse_url(many_segments + "end");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/end");

  std::string at_signs = "http://";
  for (int i = 0; i < 50000; ++i) at_signs += "u@";
  const auto credentials = parse_url(at_signs + "h/");
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->host(), "h");
  EXPECT_EQ(credentials->username().size(), 50000 * 4 - 3);

  const auto long_host = parse_url("http://" + std::string(100000, 'A') + ".\xC3\xA9/");
  ASSERT_TRUE(long_host);
  EXPECT_EQ(long_host->host(), std::string(100000, 'a') + ".xn--9ca");
  // ICU encodes labels of at most 1000 code points as Punycode; a longer one is refused
  // (DNS labels end at 63 bytes anyway).
  EXPECT_FALSE(parse_url("http://" + std::string(2000, 'a') + "\xC3\xA9/"));
  EXPECT_FALSE(parse_url("http://" + dots + "1/"));
}

}  // namespace
}  // namespace zuvant
