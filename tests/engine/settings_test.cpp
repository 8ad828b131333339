/*
 * Checks parse_settings_file, which reads folder, connections and at_once from a JSON object in
 * any key order or from a three-element array in that order, skipping unknown keys and surrounding
 * whitespace.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvant {
namespace {

TEST(SettingsFile, ReadRules) {
  struct Case {
    const char* text;
    bool ok;
    Settings want;
  };
  // Zero connections and an at_once of 500 are accepted, so the reader checks types and counts,
  // not ranges; 8.0, -1, "8" and null are refused.
  const Case cases[] = {
      {R"({"folder":"/d","connections":8,"at_once":2})", true, {"/d", 8, 2}},
      {R"({"at_once":2,"connections":8,"folder":"/d"})", true, {"/d", 8, 2}},
      {R"(["/d",8,2])", true, {"/d", 8, 2}},
      {" \n[\"/d\",8,2]\n ", true, {"/d", 8, 2}},
      {R"({"folder":"/d","connections":8,"at_once":2,"extra":{"x":[null]}})", true, {"/d", 8, 2}},
      {R"({"folder":"/d","connections":0,"at_once":500})", true, {"/d", 0, 500}},
      {R"({"folder":"/d","connections":8,"connections":8,"at_once":2})", false, {}},
      {R"({"folder":"/d","connections":8.0,"at_once":2})", false, {}},
      {R"({"folder":"/d","connections":-1,"at_once":2})", false, {}},
      {R"({"folder":"/d","connections":"8","at_once":2})", false, {}},
      {R"({"folder":null,"connections":8,"at_once":2})", false, {}},
      {R"({"folder":"/d","connections":8})", false, {}},
      {R"(["/d",8])", false, {}},
      {R"(["/d",8,2,1])", false, {}},
      {R"({"folder":"/d","connections":8,"at_once":2} x)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto s = parse_settings_file(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s->folder, c.want.folder);
      EXPECT_EQ(s->connections, c.want.connections);
      EXPECT_EQ(s->at_once, c.want.at_once);
    }
  }
  // On a short array, read_settings' error names the target struct and its element count.
  json::Reader r(R"(["/d",8])");
  auto err = read_settings(r);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find("struct Settings with 3 elements"), std::string::npos);
}

}  // namespace
}  // namespace zuvant
