#include "engine/incoming.h"

#include <gtest/gtest.h>

namespace zuvant {
namespace {

TEST(Incoming, AcceptedAndRefused) {
  struct Case {
    std::string text;
    bool ok;
    const char* note;
  };
  const std::string item = R"({"url":"https://a/x"})";
  const std::string cookie = R"({"domain":".a","path":"/","name":"n","value":"v","secure":true})";
  const Case cases[] = {
      {R"({"items":[]})", true, "no links"},
      {"{\"items\":[" + item + "]}", true, "one item with only a url"},
      {R"([{"url":"https://p","title":"P"},[["https://a/x","T","video",true]]])", true,
       "array forms"},
      {"[]", false, "empty array"},
      {R"([{"url":"p"}])", false, "array with only a page"},
      {R"({"page":{"url":"p"}})", false, "object without items"},
      {R"({"page":null,"items":[]})", false, "null page"},
      {R"({"items":null})", false, "null items"},
      {R"({"items":[{"url":"u","title":null}]})", false, "null title"},
      {R"({"items":[{"url":"u","url":"v"}]})", false, "url twice"},
      {R"({"items":[],"items":[]})", false, "items twice"},
      {R"({"type":"download","items":[],"x":{"y":[[{"z":[]}]]},"n":null})", true, "extra keys"},
      {R"({"items":[],"headers":{"referer":"a","referer":"b"}})", true, "repeated header"},
      {R"({"items":[],"headers":{"referer":1}})", false, "header that is not text"},
      {"{\"items\":[],\"cookies\":[" + cookie + "]}", true, "cookie"},
      {R"({"items":[],"cookies":[{"domain":"a","path":"/","name":"n","value":"v"}]})", false,
       "cookie without secure"},
      {R"({"items":[],"cookies":[["a","/","n","v",false,1e3,true]]})", true, "cookie as array"},
      {R"({"items":[],"cookies":[["a","/","n","v"]]})", false, "cookie array before secure"},
      {R"({"items":[{"url":"u","height":-1}]})", false, "negative height"},
      {R"({"items":[{"url":"u","height":720.0}]})", false, "fractional height"},
      {R"({"items":[{"url":"u","height":4294967296}]})", false, "height beyond 32 bits"},
      {R"({"items":[{"url":"u","height":4294967295}]})", true, "largest height"},
      {R"({"items":[{"url":"u","needsApp":"true"}]})", false, "needsApp as text"},
      {R"({"items":[["u","t","k",false,"e",0,"n","f",[],[]]]})", true, "item array of 10"},
      {R"({"items":[["u","t","k",false,"e",0,"n","f",[],[],1]]})", false, "item array of 11"},
      {R"({"items":[[]]})", false, "item array without url"},
      {R"({"items":[]} x)", false, "trailing text"},
      {" \n{\"items\":[]}\t\r\n", true, "white space around"},
      {"{\"items\":[],\"x\":" + std::string(100000, '[') + "}", false,
       "deep nesting in a skipped key"},
      {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"items\":[]}", false,
       "deep nesting in an unknown key"},
  };
  for (const auto& c : cases) {
    auto r = read_incoming(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.note << (r ? "" : ": " + r.error().message);
  }
}

TEST(Incoming, ValuesAndDefaults) {
  auto r = read_incoming(
      R"([{"url":"https://p/","title":"P"},[["https://a/x","T","video",true]],)"
      R"({"referer":"a","referer":"b","Referer":"c"},[{"domain":".a","path":"/","name":"n",)"
      R"("value":"v","secure":true,"expires":5}]])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->page.title, "P");
  ASSERT_EQ(r->items.size(), 1u);
  const IncomingItem& it = r->items[0];
  EXPECT_EQ(it.url, "https://a/x");
  EXPECT_EQ(it.kind, "video");
  EXPECT_TRUE(it.needs_app);
  EXPECT_EQ(it.ext, "");
  EXPECT_EQ(it.height, 0u);
  EXPECT_TRUE(it.languages.empty());
  EXPECT_EQ(r->headers.at("referer"), "b");
  EXPECT_EQ(r->headers.at("Referer"), "c");
  ASSERT_EQ(r->cookies.size(), 1u);
  EXPECT_EQ(r->cookies[0].expires, 5.0);
  EXPECT_FALSE(r->cookies[0].host_only);

  auto plain = read_incoming(R"({"items":[{"url":"u"}]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->page.url, "");
  EXPECT_TRUE(plain->headers.empty());
  EXPECT_TRUE(plain->cookies.empty());
}

TEST(Incoming, ErrorsNameTheRecord) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("x")", "expected struct Incoming"},
      {R"([{}])", "struct Incoming with 4 elements"},
      {R"({"page":1,"items":[]})", "expected struct PageInfo"},
      {R"({"items":[1]})", "expected struct IncomingItem"},
      {R"({"items":[[]]})", "struct IncomingItem with 10 elements"},
      {R"({"items":[],"cookies":[["a"]]})", "struct Cookie with 7 elements"},
      {R"({"items":[],"cookies":[true]})", "expected struct Cookie"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_incoming(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find(want), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace zuvant
