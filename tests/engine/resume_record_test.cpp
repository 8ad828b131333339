/*
 * Checks the resume record's text form both ways: record_text must give one exact compact JSON
 * object, parse_record must read back what it wrote, and the reader takes several layouts yet
 * refuses any record that is incomplete, repeated, out of range or mistyped.
 */
#include "engine/resume_record.h"

#include <gtest/gtest.h>

namespace zuvant {
namespace {

TEST(ResumeRecord, CompactFormIsExact) {
  ResumeRecord s;
  s.url = "http://a/\"q\"\\\x01\t\xc3\xa9";
  s.total = 3145745;
  s.chunk = 1048576;
  s.done = {true, false, true, false};
  EXPECT_EQ(record_text(s),
            "{\"url\":\"http://a/\\\"q\\\"\\\\\\u0001\\t\xc3\xa9\",\"total\":3145745,"
            "\"chunk\":1048576,\"done\":[true,false,true,false]}");
  // An empty done list is still written as [], and etag and last_modified follow done only once
  // set.
  s.done = {};
  s.etag = "W/\"x\"";
  s.last_modified = "Tue, 01 Jul 2025 10:00:00 GMT";
  EXPECT_EQ(record_text(s),
            "{\"url\":\"http://a/\\\"q\\\"\\\\\\u0001\\t\xc3\xa9\",\"total\":3145745,"
            "\"chunk\":1048576,\"done\":[],\"etag\":\"W/\\\"x\\\"\","
            "\"last_modified\":\"Tue, 01 Jul 2025 10:00:00 GMT\"}");
}

TEST(ResumeRecord, WrittenRecordsReadBack) {
  ResumeRecord s;
  s.url = "https://example.test/f.bin";
  s.total = 10;
  s.chunk = 1;
  s.done.assign(10, false);
  s.done[3] = true;
  s.etag = "\"e\"";
  auto back = parse_record(record_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, s.url);
  EXPECT_EQ(back->total, 10u);
  EXPECT_EQ(back->chunk, 1u);
  EXPECT_EQ(back->done, s.done);
  EXPECT_EQ(back->etag, "\"e\"");
  // A validator never set reads back as std::nullopt, not as an empty string.
  EXPECT_EQ(back->last_modified, std::nullopt);
}

TEST(ResumeRecord, ReaderIsLenientInFormAndStrictInContent) {
  struct Case {
    std::string text;
    bool usable;
  };
  // Accepted forms include keys in any order with spaces around them, unknown keys whose values
  // are skipped even when nested, and a bare four-element array read as url, total, chunk, done.
  // 18446744073709551616 is 2^64, one past the largest uint64_t.
  const Case cases[] = {
      {R"({"url":"u","total":2,"chunk":1,"done":[true,false]})", true},
      {" \n{ \"done\" : [ ] , \"chunk\":1,\"total\":0,\"url\":\"u\",\"other\":{\"x\":[1]}}\t",
       true},
      {R"(["u",2,1,[false,true]])", true},
      {R"({"url":"u","total":2,"chunk":1,"done":[],"etag":"e","last_modified":"m"})", true},
      {R"({"url":"u","total":2,"chunk":1})", false},                               // key missing
      {R"({"url":"u","total":2,"total":2,"chunk":1,"done":[]})", false},           // key repeated
      {R"({"url":"u","total":-2,"chunk":1,"done":[]})", false},                    // negative
      {R"({"url":"u","total":2.5,"chunk":1,"done":[]})", false},                   // fractional
      {R"({"url":"u","total":2,"chunk":1,"done":[1]})", false},                    // not booleans
      {R"({"url":null,"total":2,"chunk":1,"done":[]})", false},                    // null
      {R"({"url":"u","total":18446744073709551616,"chunk":1,"done":[]})", false},  // too big
      {R"({"url":"u","total":2,"chunk":1,"done":[]}x)", false},                    // trailing text
      {R"({"url":"u","total":2,"chunk":1,"done":[]}{})", false},
      {R"(["u",2,1])", false},                                            // array too short
      {R"(["u",2,1,[],"etag"])", false},                                  // array too long
      {R"({"url":"u","total":2,"chunk":1,"done":[],"etag":5})", false},   // bad validator
      {"{\"url\":\"\xff\",\"total\":2,\"chunk\":1,\"done\":[]}", false},  // not UTF-8
      {"", false},
  };
  // Only whether a record is usable is checked here, not the values read.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_record(c.text).has_value(), c.usable) << c.text;
  }
}

}  // namespace
}  // namespace zuvant
