/*
 * Unit tests of the helpers the shell uses to build what it sends to its web view and to judge
 * what it accepts from it: the content policy with script hashes added, the test of which URLs
 * belong to the page's own origin, the quoting of text into script string literals, the scripts
 * that deliver events and list events, and the bridge script. Most tests are table-driven, passing
 * each case to one helper and comparing the exact output string. The list test instead carries one
 * PageList through ordered steps, so each step depends on what the earlier ones left held.
 */
#include "shell/web_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

namespace zuvant::shell {
namespace {

// Hashes go after the last source of the script-src directive, before any trailing spaces and its
// semicolon. The directive name matches case-insensitively, as the 'Script-Src' case shows. An
// empty hash list leaves the policy unchanged.
TEST(WebPage, PolicyGetsTheHashesInItsScriptSrcDirective) {
  const std::vector<std::string> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  struct Case {
    std::string policy;
    std::vector<std::string> hashes;
    std::string want;
  };
  const Case cases[] = {
      {"default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
       "script-src 'self'",
       {"'sha256-AAA='"},
       "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
       "script-src 'self' 'sha256-AAA='"},
      {"script-src 'self'; img-src data:", hashes,
       "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; img-src data:"},
      {"default-src 'self';  Script-Src 'self'  ; img-src data:", hashes,
       "default-src 'self';  Script-Src 'self' 'sha256-AAA=' 'sha256-BBB='  ; img-src data:"},
      // script-src-elem is another directive; with no script-src there is nothing to extend.
      {"default-src 'self'; script-src-elem 'self'", hashes,
       "default-src 'self'; script-src-elem 'self'"},
      {"default-src 'self'; script-src 'self'", {}, "default-src 'self'; script-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_hashes(c.policy, c.hashes), c.want);
}

// Own means the page's scheme with host exactly app, with or without a path. A longer host, user
// info, a port, another scheme, about:blank and the empty string are all refused.
TEST(WebPage, OnlyThePagesOwnOriginIsOwn) {
  struct Case {
    std::string uri;
    bool own;
  };
  const Case cases[] = {
      {"zuvant://app/index.html", true},
      {"zuvant://app/", true},
      {"zuvant://app", true},
      {"zuvant://app.example/index.html", false},
      {"zuvant://app@example/index.html", false},
      {"zuvant://app:8080/index.html", false},
      {"zuvant://other/index.html", false},
      {"http://app/index.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_url(c.uri), c.own) << c.uri;
  // page_url builds an own URL from a path, and is_own_url must accept what it builds.
  EXPECT_EQ(page_url("/index.html"), "zuvant://app/index.html");
  EXPECT_TRUE(is_own_url(page_url("/index.html")));
}

TEST(WebPage, TextBecomesAStringLiteralThatCannotEndEarly) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"({"a":[1,"x"]})", R"("{\"a\":[1,\"x\"]}")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\t\x01\x7f", R"("line\u000abreak\u000d\u0009\u0001\u007f")"},
      {"\xe2\x80\xa8 and \xe2\x80\xa9", R"("\u2028 and \u2029")"},
      {"5 \xe2\x82\xac\xe2\x80\xa8\xe2\x80\xa6", "\"5 \xe2\x82\xac\\u2028\xe2\x80\xa6\""},  // other U+20xx stay
      {"</script> \xc3\xbc", "\"</script> \xc3\xbc\""},
      {"\xff", "\"\xef\xbf\xbd\""},  // ill-formed UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(js_string(c.text), c.want) << c.text;
  // The delivery call is guarded by the global's presence, so a page without the bridge gets no
  // error. The payload goes in as a quoted string, not as raw script.
  EXPECT_EQ(event_script("jobs", "[]"),
            R"(window.__ZUVANT__ && window.__ZUVANT__._deliver("jobs", "[]");)");
}

// The page is sent the items that are new or whose text changed, and the order of keys when it
// changed; the whole list when it holds none.
TEST(WebPage, ListEventScriptsSendWhatThePageDoesNotHold) {
  auto item = [](std::string key, std::string text) {
    return ListItem{std::move(key), std::make_shared<const std::string>(std::move(text))};
  };
  const ListItem a = item("1", R"({"id":1})");
  const ListItem b = item("2", R"({"id":2})");
  const ListItem c = item("3", R"({"id":3})");
  // The three arguments of _deliverList are the new or changed items as a JSON object text, the
  // key order or null when unchanged, and whether the list is whole.
  auto call = [](std::string_view args) {
    return "window.__ZUVANT__ && window.__ZUVANT__._deliverList(\"jobs\", " + std::string(args) +
           ");";
  };
  struct Step {
    const char* name;
    std::vector<ListItem> items;
    std::string want;
  };
  // Traced in order: the first step sends both items, their order and whole true. The same items
  // again send "{}" and null. A changed text sends only that item. An equal text in a new string
  // sends nothing, so texts are compared by content. An added item sends it and the new order, and
  // a reorder with a removal sends only the order.
  const std::vector<Step> steps = {
      {"first: whole",
       {a, b},
       call(R"("{\"1\":{\"id\":1},\"2\":{\"id\":2}}", "[\"1\",\"2\"]", true)")},
      {"the same items", {a, b}, call(R"("{}", null, false)")},
      {"a text changed",
       {a, item("2", R"({"id":2,"x":1})")},
       call(R"("{\"2\":{\"id\":2,\"x\":1}}", null, false)")},
      {"an equal text in a new string",
       {item("1", R"({"id":1})"), item("2", R"({"id":2,"x":1})")},
       call(R"("{}", null, false)")},
      {"one added",
       {a, item("2", R"({"id":2,"x":1})"), c},
       call(R"("{\"3\":{\"id\":3}}", "[\"1\",\"2\",\"3\"]", false)")},
      {"reordered and one removed", {c, a}, call(R"("{}", "[\"3\",\"1\"]", false)")},
      {"all removed", {}, call(R"("{}", "[]", false)")},
  };
  // list_event_script reads and updates held on each call, so these steps only hold when run in
  // this order.
  PageList held;
  for (const auto& step : steps) {
    EXPECT_EQ(list_event_script("jobs", held, step.items), step.want) << step.name;
  }
  // A page that asked again holds nothing: the next list is whole.
  held = PageList{};
  // With held reset, even an item sent before goes out whole, with its order and whole set true.
  EXPECT_EQ(list_event_script("jobs", held, {b}), call(R"("{\"2\":{\"id\":2}}", "[\"2\"]", true)"));
}

// The bridge script is a file of its own; the build writes the shell's names into it.
TEST(WebPage, BridgeScriptHasTheShellsNamesWrittenIn) {
  // The script must post to the channel named by kCommandChannel and send kListAgainCommand with
  // the event. It must define the global through Object.defineProperty, with no @kName@
  // placeholder left in it.
  const std::string script = bridge_script();
  EXPECT_NE(script.find("window.webkit.messageHandlers['" + std::string(kCommandChannel) + "']"),
            std::string::npos);
  EXPECT_NE(script.find("post({ command: '" + std::string(kListAgainCommand) + "', args: event })"),
            std::string::npos);
  EXPECT_FALSE(std::regex_search(script, std::regex("@k[A-Za-z]+@"))) << "a name left unwritten";
  EXPECT_NE(script.find("Object.defineProperty(window, '__ZUVANT__'"), std::string::npos);
}

}  // namespace
}  // namespace zuvant::shell
