/*
 * Tests the Job record's saved form and the values derived from it. jobs_to_json writes a compact
 * list with a fixed key order, and read_job, through json::read_whole, reads a job back from an
 * object with keys in any order or from a positional array of 24 or 25 elements. page_digest is
 * checked to move with exactly the written fields. A sample job and its literal text anchor the
 * round trip, while `with` builds minimal valid objects that the read-rules table varies one
 * member at a time. Further tests pin the state names and their numeric order, how "how" maps to a
 * way, the error texts, and the bar-cell and finite helpers.
 */
#include "engine/job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace zuvant {
namespace {

// Every written field gets a value other than its default, so a field that is dropped or written
// in the wrong place shows in the literal comparison. parts[1] = 1/3 checks float printing, which
// gives 0.33333334. Headers and cookies are set but never written, so a read-back has them empty.
Job sample_job() {
  Job j;
  j.id = 7;
  j.how = "file";
  j.kind = "video";
  j.url = "https://example.org/a/clip.mp4";
  j.title = "Clip";
  j.group = "Page";
  j.site = "example.org";
  j.folder = "/home/u/Downloads/Zuvant";
  j.name = "clip";
  j.ext = "mp4";
  j.height = 720;
  j.languages = {"en", "de"};
  j.subtitles = {"fr"};
  j.state = JobState::Downloading;
  j.error = "";
  j.saved = "";
  j.done = 1024;
  j.total = 4096;
  j.speed = 1536.25;
  j.eta = 2.0;
  j.parts = std::vector<float>(16, 0.0f);
  j.parts[0] = 1.0f;
  j.parts[1] = 1.0f / 3.0f;
  j.connections = 3;
  j.phase = "";
  j.added = 1765650000;
  j.finished = 0;
  j.headers = {{"Referer", "https://example.org/"}};
  j.cookies = {Cookie{".example.org", "/", "sid", "s3cret", true, 1.5e9, false}};
  return j;
}

// The exact text jobs_to_json gives for sample_job: keys in field order, no spaces, reals always
// with a fraction part ("eta":2.0), and no key for headers, cookies, work folder or run.
constexpr const char* kSampleJson =
    R"({"id":7,"how":"file","kind":"video","url":"https://example.org/a/clip.mp4","title":"Clip",)"
    R"("group":"Page","site":"example.org","folder":"/home/u/Downloads/Zuvant","name":"clip",)"
    R"("ext":"mp4","height":720,"languages":["en","de"],"subtitles":["fr"],"state":"downloading",)"
    R"("error":"","saved":"","done":1024,"total":4096,"speed":1536.25,"eta":2.0,)"
    R"("parts":[1.0,0.33333334,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
    R"("connections":3,"phase":"","added":1765650000,"finished":0})";

// Reads one whole Job through read_job; text after the value, other than white space, makes the
// read fail.
json::Result<Job> read_text(std::string_view text) {
  return json::read_whole<Job>(text, read_job);
}

// Compares two jobs by their written form, one job per span, so fields that are never written
// (headers, cookies, work folder, run) are left out of the comparison.
bool same_saved_fields(const Job& a, const Job& b) {
  const Job v[] = {a, b};
  return jobs_to_json(std::span(v, 1)) == jobs_to_json(std::span(v + 1, 1));
}

TEST(Job, CompactListForm) {
  EXPECT_EQ(jobs_to_json({}), "[]");
  const Job two[] = {sample_job(), sample_job()};
  EXPECT_EQ(jobs_to_json(std::span(two, 1)), std::string("[") + kSampleJson + "]");
  EXPECT_EQ(jobs_to_json(two), std::string("[") + kSampleJson + "," + kSampleJson + "]");

  // A default Job writes state "waiting" because Waiting is state 0, and writes its reals as 0.0.
  const Job empty[] = {Job{}};
  EXPECT_EQ(jobs_to_json(empty),
            R"([{"id":0,"how":"","kind":"","url":"","title":"","group":"","site":"","folder":"",)"
            R"("name":"","ext":"","height":0,"languages":[],"subtitles":[],"state":"waiting",)"
            R"("error":"","saved":"","done":0,"total":0,"speed":0.0,"eta":0.0,"parts":[],)"
            R"("connections":0,"phase":"","added":0,"finished":0}])");
}

TEST(Job, TextsAndRealsInTheirWrittenForm) {
  Job j = sample_job();
  // Holds each kind of character the writer must treat: a quote, a backslash, a newline, a tab,
  // control byte 0x01, UTF-8 bytes for é, and a slash.
  j.title = "say \"hi\" \\ line\nnext\ttab\x01 caf\xC3\xA9 a/b";
  j.speed = 1500.0;
  j.eta = 1e16;
  j.parts = std::vector<float>(16, 1.0f);
  j.state = JobState::Done;
  const Job one[] = {j};
  const std::string text = jobs_to_json(one);
  EXPECT_NE(text.find(R"("title":"say \"hi\" \\ line\nnext\ttab\u0001 caf)"
                      "\xC3\xA9"
                      R"( a/b")"),
            std::string::npos);
  // 1500 keeps a ".0" while 1e16 is written in exponent form as 1e+16.
  EXPECT_NE(text.find(R"("speed":1500.0,"eta":1e+16,"parts":[1.0,1.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("state":"done")"), std::string::npos);
}

// The digest changes with every field that the page is sent, and with none of the others; a
// value moved from one text field to the next changes it too.
TEST(Job, PageDigestFollowsWhatThePageIsSent) {
  using Change = std::function<void(Job&)>;
  // Each change alters exactly one written field. The last two move content between neighbouring
  // fields, name "clip" with ext "mp4" against "clipmp4" with "", which a digest that joined the
  // texts without separators would miss.
  const std::pair<const char*, Change> shown[] = {
      {"id", [](Job& j) { j.id = 8; }},
      {"how", [](Job& j) { j.how = "site"; }},
      {"kind", [](Job& j) { j.kind = "audio"; }},
      {"url", [](Job& j) { j.url += "?"; }},
      {"title", [](Job& j) { j.title = "Clip 2"; }},
      {"group", [](Job& j) { j.group = "Other"; }},
      {"site", [](Job& j) { j.site = "example.net"; }},
      {"folder", [](Job& j) { j.folder += "/x"; }},
      {"name", [](Job& j) { j.name = "clip2"; }},
      {"ext", [](Job& j) { j.ext = "mkv"; }},
      {"height", [](Job& j) { j.height = 1080; }},
      {"languages", [](Job& j) { j.languages.pop_back(); }},
      {"subtitles", [](Job& j) { j.subtitles.push_back("it"); }},
      {"state", [](Job& j) { j.state = JobState::Paused; }},
      {"error", [](Job& j) { j.error = "x"; }},
      {"saved", [](Job& j) { j.saved = "/x"; }},
      {"done", [](Job& j) { j.done += 1; }},
      {"total", [](Job& j) { j.total += 1; }},
      {"speed", [](Job& j) { j.speed = 1536.5; }},
      {"eta", [](Job& j) { j.eta = 3.0; }},
      {"a part cell", [](Job& j) { j.parts[15] = 0.5f; }},
      {"the number of cells", [](Job& j) { j.parts.pop_back(); }},
      {"connections", [](Job& j) { j.connections = 4; }},
      {"phase", [](Job& j) { j.phase = "joining"; }},
      {"added", [](Job& j) { j.added += 1; }},
      {"finished", [](Job& j) { j.finished = 1; }},
      {"a text moved to the next field", [](Job& j) { j.name = "clipmp4", j.ext = ""; }},
      {"a language moved to the subtitles",
       [](Job& j) { j.languages.pop_back(), j.subtitles.insert(j.subtitles.begin(), "de"); }},
  };
  const Job base = sample_job();
  const uint64_t digest = page_digest(base);
  for (const auto& [name, change] : shown) {
    Job j = base;
    change(j);
    EXPECT_NE(page_digest(j), digest) << name;
    // Ties the digest to the written form: every change that moves the digest also changes what
    // job_to_json writes.
    EXPECT_NE(job_to_json(j), job_to_json(base)) << name;  // the page is sent the change
  }
  // Fields kept only in memory: changing them must leave both the digest and the written text as
  // they were, so the page is not sent anything for them.
  const std::pair<const char*, Change> unseen[] = {
      {"work folder", [](Job& j) { j.work_folder = "w"; }},
      {"headers", [](Job& j) { j.headers.clear(); }},
      {"cookies", [](Job& j) { j.cookies = {}; }},
      {"run", [](Job& j) { j.run = 9; }},
  };
  for (const auto& [name, change] : unseen) {
    Job j = base;
    change(j);
    EXPECT_EQ(page_digest(j), digest) << name;
    EXPECT_EQ(job_to_json(j), job_to_json(base)) << name;
  }
}

TEST(Job, ReadsWhatItWritesInEitherKeyOrder) {
  auto back = read_text(kSampleJson);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(same_saved_fields(*back, sample_job()));
  EXPECT_TRUE(back->headers.empty());
  EXPECT_TRUE(back->cookies.empty());

  // Reversed key order plus keys the record does not have.
  const std::string reversed =
      R"({"finished":0,"added":1765650000,"phase":"","connections":3,)"
      R"("parts":[1.0,0.33333334,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
      R"("eta":2.0,"speed":1536.25,"total":4096,"done":1024,"saved":"","error":"",)"
      R"("headers":[["Referer","x"]],"cookies":{"deep":[[[{}]]]},"type":"download",)"
      R"("state":"downloading","subtitles":["fr"],"languages":["en","de"],"height":720,"ext":"mp4",)"
      R"("name":"clip","folder":"/home/u/Downloads/Zuvant","site":"example.org","group":"Page",)"
      R"("title":"Clip","url":"https://example.org/a/clip.mp4","kind":"video","how":"file","id":7})";
  auto again = read_text(reversed);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(same_saved_fields(*again, sample_job()));
  EXPECT_TRUE(again->headers.empty());
}

// A valid object with members replaced (value given) or removed (value null).
std::string with(std::vector<std::pair<std::string, const char*>> changes) {
  // Twelve keys that together read as a valid job; the table shows that removing url or added
  // makes the read fail.
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", "1"},        {"how", "\"file\""}, {"kind", "\"file\""},     {"url", "\"http://h/x\""},
      {"title", "\"t\""}, {"group", "\"g\""},  {"site", "\"h\""},        {"folder", "\"/d\""},
      {"name", "\"x\""},  {"ext", "\"\""},     {"state", "\"waiting\""}, {"added", "5"},
  };
  // A change first removes its key and then, if it has a value, appends it at the end. For
  // example, with({{"id","2"}}) gives {"how":...,"added":5,"id":2}. A nullptr value leaves the key
  // removed.
  for (const auto& [key, value] : changes) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    if (value) members.emplace_back(key, value);
  }
  std::string out = "{";
  // A size above 1 means a member already follows the opening brace, so a comma is needed before
  // the next one.
  for (const auto& [k, v] : members) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
  return out + "}";
}

TEST(Job, ReadRulesTable) {
  struct Case {
    std::string text;
    bool ok;
    const char* note;
  };
  // The positional form holds 25 elements in write order, with finished (9) last. array24 drops
  // finished, which is optional; array23 also drops added and is refused; array26 adds one element
  // too many.
  const std::string full_array =
      R"([1,"file","file","http://h/x","t","g","h","/d","x","",0,[],[],"waiting","","",0,0,0.0,0.0,[],0,"",5,9])";
  const std::string array24 = full_array.substr(0, full_array.rfind(',')) + "]";
  const std::string array23 = array24.substr(0, array24.rfind(',')) + "]";
  const std::string array26 = full_array.substr(0, full_array.size() - 1) + ",0]";
  // Duplicate keys fail even with equal values. Integers must be plain and non-negative within
  // their width (64 bits for id, 32 for height), while speed accepts an integer. State is a
  // lower-case name or an object with exactly one member valued null. Cells accept any number.
  const Case cases[] = {
      {with({}), true, "only the required keys"},
      {with({{"url", nullptr}}), false, "missing url"},
      {with({{"added", nullptr}}), false, "missing added"},
      {with({{"finished", "3"}, {"parts", "[]"}, {"height", "0"}}), true, "optional keys given"},
      {R"({"id":1,"id":1,)" + with({{"id", nullptr}}).substr(1), false, "id twice, equal values"},
      {with({{"id", "1.0"}}), false, "id with a fraction"},
      {with({{"id", "-1"}}), false, "negative id"},
      {with({{"id", "1e2"}}), false, "id with an exponent"},
      {with({{"id", "18446744073709551615"}}), true, "largest id"},
      {with({{"id", "18446744073709551616"}}), false, "id beyond 64 bits"},
      {with({{"height", "4294967295"}}), true, "largest height"},
      {with({{"height", "4294967296"}}), false, "height beyond 32 bits"},
      {with({{"speed", "5"}}), true, "integer speed"},
      {with({{"speed", "null"}}), false, "null speed"},
      {with({{"eta", "\"1\""}}), false, "text eta"},
      {with({{"languages", "null"}}), false, "null languages"},
      {with({{"languages", "[1]"}}), false, "number in languages"},
      {with({{"title", "null"}}), false, "null title"},
      {with({{"state", "\"Done\""}}), false, "state in another case"},
      {with({{"state", "\"finished\""}}), false, "unknown state"},
      {with({{"state", R"({"done":null})"}}), true, "state as object"},
      {with({{"state", R"({"done":1})"}}), false, "state object with a value"},
      {with({{"state", R"({})"}}), false, "empty state object"},
      {with({{"state", R"({"done":null,"failed":null})"}}), false, "two state members"},
      {with({{"state", "3"}}), false, "state as number"},
      {with({{"parts", "[0.5, 1, -2, 1e300]"}}), true, "cells of any kind"},
      {with({{"parts", "[\"x\"]"}}), false, "text cell"},
      {with({{"parts", "[null]"}}), false, "null cell"},
      {with({{"work_folder", "\".zuvant-job-Ab12z9\""}}), true, "a working folder"},
      {with({{"work_folder", "null"}}), false, "null working folder"},
      {R"({"work_folder":"a","work_folder":"b",)" + with({}).substr(1), false,
       "working folder twice"},
      {full_array.substr(0, full_array.size() - 1) + ",\".zuvant-job-Ab12z9\"]", false,
       "array of 26 with a working folder"},
      {full_array, true, "array of 25"},
      {array24, true, "array of 24"},
      {array23, false, "array of 23"},
      {array26, false, "array of 26"},
      {"[]", false, "empty array"},
      {"null", false, "null"},
      {"\"job\"", false, "text"},
      {with({}) + " x", false, "trailing text"},
      {with({}) + " \n", true, "trailing white space"},
  };
  for (const auto& c : cases) {
    auto job = read_text(c.text);
    EXPECT_EQ(job.has_value(), c.ok)
        << c.note << ": " << c.text << (job ? "" : " -> " + job.error().message);
  }
}

// 16777217 has no exact float, so it rounds to 16777216. 1e300 overflows a float and reads as 0.0.
// height and finished, which are absent, read as 0.
TEST(Job, ReadValues) {
  auto j = read_text(with(
      {{"state", R"({"done":null})"}, {"speed", "5"}, {"parts", "[0.1, 16777217, -2, 1e300]"}}));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, JobState::Done);
  EXPECT_EQ(j->speed, 5.0);
  EXPECT_EQ(j->height, 0u);
  EXPECT_EQ(j->finished, 0u);
  // Cells narrow to 32 bits; one that does not fit becomes 0.0 rather than an infinity.
  EXPECT_EQ(j->parts, (std::vector<float>{0.1f, 16777216.0f, -2.0f, 0.0f}));

  // The array of 24 has no finished element, so finished reads as 0 and added is taken from the
  // 24th element.
  const std::string array24 =
      R"([1,"file","file","http://h/x","t","g","h","/d","x","",0,[],[],"paused","","",0,0,0.0,0.0,[],0,"",5])";
  auto a = read_text(array24);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->finished, 0u);
  EXPECT_EQ(a->state, JobState::Paused);
  EXPECT_EQ(a->added, 5u);
}

// The way is read from "how", whose text is kept as it was saved, whatever it is.
TEST(Job, WayFollowsTheSavedHowWhichIsWrittenBackUnchanged) {
  // Only the exact text "file" gives PlainFile; case or space variants, an empty text and unknown
  // texts all give Site, and the text is written back just as it was read.
  const std::pair<const char*, JobWay> cases[] = {
      {"file", JobWay::PlainFile}, {"site", JobWay::Site}, {"FILE", JobWay::Site},
      {"file ", JobWay::Site},     {"", JobWay::Site},     {"torrent", JobWay::Site},
  };
  for (const auto& [how, way] : cases) {
    const std::string value = "\"" + std::string(how) + "\"";
    auto j = read_text(with({{"how", value.c_str()}}));
    ASSERT_TRUE(j) << how;
    EXPECT_EQ(j->way(), way) << how;
    EXPECT_NE(jobs_to_json(std::vector<Job>{*j}).find("\"how\":" + value + ","), std::string::npos)
        << how;
  }
  // set_way writes the usual texts "site" and "file".
  Job j;
  j.set_way(JobWay::Site);
  EXPECT_EQ(j.how, "site");
  j.set_way(JobWay::PlainFile);
  EXPECT_EQ(j.how, "file");
}

// Messages are checked by prefix only, since rfind from 0 returns 0 just when the text starts with
// it. The array count named is 25, the full length.
TEST(Job, ErrorTextsNameTheRecord) {
  auto short_array = read_text(R"([1,"file"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message.rfind(
                "invalid length 2, expected struct Job with 25 elements", 0),
            0u);
  auto dup = read_text(R"({"id":1,"id":2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("duplicate field `id`", 0), 0u);
  auto missing = read_text(with({{"url", nullptr}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("missing field `url`", 0), 0u);
}

// Comparisons such as state >= JobState::Done in the end-to-end tests rely on these numeric values
// 0 to 5.
TEST(Job, StatesKeepTheirOrderAndNames) {
  const JobState all[] = {JobState::Waiting, JobState::Downloading, JobState::Paused,
                          JobState::Done,    JobState::Failed,      JobState::Protected};
  const char* names[] = {"waiting", "downloading", "paused", "done", "failed", "protected"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<int>(all[i]), i);
    EXPECT_EQ(job_state_name(all[i]), names[i]);
    EXPECT_EQ(job_state_index(names[i]), all[i]);
  }
  // The name lookup is case sensitive and returns nothing for "Paused".
  EXPECT_FALSE(job_state_index("Paused"));
  EXPECT_LT(JobState::Downloading, JobState::Paused);
}

// Each of the kBarCells cells covers 1/16 of the fraction and fills in order. 0.25 gives four full
// cells, 1/32 gives half of the first cell, and fractions outside 0 to 1 clamp to an empty or full
// bar.
TEST(Job, BarFromAFractionFillsItsCellsInOrder) {
  const struct {
    float fraction;
    std::vector<float> cells;
  } cases[] = {
      {0.0f, std::vector<float>(kBarCells, 0.0f)},
      {1.0f, std::vector<float>(kBarCells, 1.0f)},
      {2.0f, std::vector<float>(kBarCells, 1.0f)},
      {-1.0f, std::vector<float>(kBarCells, 0.0f)},
      {0.25f, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1.0f / 32, {0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(bar_from_fraction(c.fraction), c.cells) << c.fraction;
  EXPECT_EQ(full_part_bar(), std::vector<float>(kBarCells, 1.0f));
}

// Infinity and NaN become 0, finite values pass through unchanged, including negatives, and the
// float overload behaves the same way.
TEST(Job, FiniteOrZero) {
  EXPECT_EQ(finite_or_zero(std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(finite_or_zero(std::nan("")), 0.0);
  EXPECT_EQ(finite_or_zero(-3.5), -3.5);
  EXPECT_EQ(finite_or_zero(std::numeric_limits<float>::infinity()), 0.0f);
}

}  // namespace
}  // namespace zuvant
