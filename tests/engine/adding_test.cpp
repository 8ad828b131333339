#include "engine/adding.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "engine/control.h"
#include "engine/job_task.h"
#include "support/engine.h"
#include "support/fake_fetcher.h"
#include "support/held_listing.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Adding, CleanFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c", "a b c"},
      {"What?  Now!", "What Now!"},
      {"..hidden..", "hidden"},
      {"CON", "Download CON"},
      {"con.txt", "Download con.txt"},
      {"nul.tar.gz", "Download nul.tar.gz"},
      {"COM1", "Download COM1"},
      {"lpt9.log", "Download lpt9.log"},
      {"CONOUT$", "Download CONOUT$"},
      {"com10", "com10"},
      {"CONSOLE", "CONSOLE"},
      {"", "Download"},
      {" . . ", "Download"},
      {"a\xC2\xA0\xE3\x80\x80"
       "b\tc\n",
       "a b c"},  // no-break and ideographic spaces
      {std::string("x\0y", 3) + "\x1F\x7F"
                                "z\xC2\x85w",
       "x y z w"},  // controls, U+0085
      {"<a>|\"b\":*", "a b"},
      {std::string(130, 'a'), std::string(120, 'a')},
      {std::string(119, 'a') + " bbbbb", std::string(119, 'a') + " "},
      // 120 characters of three bytes would be 360 bytes: cut at 200, on a character boundary.
      {repeat("\xE2\x82\xAC", 120), repeat("\xE2\x82\xAC", 66)},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
      // Direction controls and zero-width characters: U+202E, U+2066, U+2069, U+200E, U+200F,
      // U+200B, U+200D, U+2060, U+FEFF.
      {"invoice\xE2\x80\xAE"
       "fdp.exe",
       "invoice fdp.exe"},
      {"\xE2\x81\xA6"
       "a\xE2\x81\xA9 \xE2\x80\x8E"
       "b\xE2\x80\x8F",
       "a b"},
      {"x\xE2\x80\x8By\xE2\x80\x8Dz\xE2\x81\xA0w\xEF\xBB\xBF", "x y z w"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "Download"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_file_name(in), want) << in;
}

// Every direction control and every character that shows nothing goes, as the control
// characters go, except the joiners, selectors and tags that make an emoji sequence one emoji.
TEST(Adding, CleanFileNameDropsInvisibleCharactersButKeepsEmoji) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\u061Cb", "a b"},  // Arabic letter mark
      {"soft\u00ADhyphen", "soft hyphen"},
      {"a\u034Fb", "a b"},                // combining grapheme joiner
      {"a\u180Eb", "a b"},                // Mongolian vowel separator
      {"a\u2062b", "a b"},                // invisible times
      {"a\u3164b", "a b"},                // Hangul filler
      {"a\uFFF9b", "a b"},                // interlinear annotation anchor
      {"\u0600\u0661", "\u0600\u0661"},   // a format character that shows: the number sign
      {"a\U000E0041\U000E007Fb", "a b"},  // tags after no emoji
      {"\u202Eexe.pdf", "exe.pdf"},
      {"a\u200Bb\u200Cc", "a b c"},
      {"\u2067name\u2069", "name"},
      // Selectors and joiners only where they join emoji.
      {"a\uFE0Fb", "a b"},
      {"a\u200Db", "a b"},
      {"\U0001F600\u200Db", "\U0001F600 b"},
      {"\u845B\U000E0100", "\u845B"},                       // an ideographic variation selector
      {"\U0001F3F4\U000E0067\U000E0062x", "\U0001F3F4 x"},  // tags never ended
      // Emoji sequences stay whole.
      {"love \u2764\uFE0F", "love \u2764\uFE0F"},
      {"\U0001F469\u200D\U0001F4BB coder", "\U0001F469\u200D\U0001F4BB coder"},
      {"\U0001F3F3\uFE0F\u200D\U0001F308", "\U0001F3F3\uFE0F\u200D\U0001F308"},
      {"\U0001F44D\U0001F3FD\u200D\u2642\uFE0F", "\U0001F44D\U0001F3FD\u200D\u2642\uFE0F"},
      {"1\uFE0F\u20E3 one", "1\uFE0F\u20E3 one"},  // a keycap
      {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_file_name(in), want) << in;
}

TEST(Adding, Extension) {
  const std::pair<const char*, const char*> cases[] = {
      {".MP4", "mp4"},
      {"..tar.gz", "bin"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghi", "bin"},
      {"m p4", "bin"},
      {"...", ""},
      {"", ""},
      {"M3U8", "m3u8"},
      {"\xC3\xA9", "bin"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(job_extension(in), want) << in;
}

TEST(Adding, TrackNumberStripping) {
  const std::pair<const char*, const char*> cases[] = {
      {"  7 - Song", "Song"},
      {"007 Bond", "Bond"},
      {"3 \xE2\x80\x93 Track", "Track"},
      {"0071 Bond", "0071 Bond"},
      {"12abc", "12abc"},
      {"1)", "1)"},
      {"12", "12"},
      {"12. Intro", "Intro"},
      {"\xE3\x80\x80"
       "5: x",
       "x"},
      {"Outro", "Outro"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_track_number(in), want) << in;
}

TEST(Adding, SiteHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.example.org/x", "example.org"},
      {"https://www.www.example.org/", "example.org"},
      {"https://WWW.Example.ORG:8080/x", "example.org"},
      {"https://www./", ""},
      {"http://b\xC3\xBC"
       "cher.de/",
       "xn--bcher-kva.de"},
      {"http://[::1]:80/", "[::1]"},
      {"not a url", ""},
      {"mailto:a@b", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(site_host(in), want) << in;
}

TEST(Adding, CookiesForHost) {
  const auto cookie = [](std::string domain, bool host_only = false) {
    return Cookie{std::move(domain), "/", "n", "v", false, 0.0, host_only};
  };
  const std::vector<Cookie> all = {cookie(".example.org"),
                                   cookie("example.org"),
                                   cookie("..example.org"),
                                   cookie("www.example.org"),
                                   cookie("ample.org"),
                                   cookie("Example.org"),
                                   cookie("example.org", true),
                                   cookie("."),
                                   cookie(""),
                                   cookie("www.example.org", true),
                                   cookie(".www.example.org", true)};
  const auto domains = [](const std::vector<Cookie>& kept) {
    std::vector<std::string> out;
    for (const auto& c : kept) out.push_back(c.host_only ? c.domain + " (host)" : c.domain);
    return out;
  };
  // A host-only cookie goes to its own host alone; a domain cookie to its domain and below.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"example.org", {".example.org", "example.org", "..example.org", "example.org (host)"}},
      {"video.example.org", {".example.org", "example.org", "..example.org"}},
      {"www.example.org",
       {".example.org", "example.org", "..example.org", "www.example.org", "www.example.org (host)",
        ".www.example.org (host)"}},
      {"other.net", {}},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(domains(cookies_for_host(all, host)), want) << host;
  }
}

class AddIncoming : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::make_engine(dir_.path(), 0, 16, (dir_ / "dl").string());
    engine_->fetch_job = fake_.fetcher();
  }
  void TearDown() override {
    for (const auto& j : snapshot_jobs(*engine_)) pause_job(*engine_, j.id);
    EXPECT_TRUE(engine_->tasks.wait_idle(10s));
  }
  uint64_t add(const std::string& text) {
    auto incoming = read_incoming(text);
    EXPECT_TRUE(incoming) << incoming.error().message;
    return add_incoming(*engine_, std::move(*incoming));
  }
  std::vector<Job> jobs() { return snapshot_jobs(*engine_); }
  std::string dl(std::string_view sub) { return (dir_ / "dl").string() + "/" + std::string(sub); }

  TempDir dir_;
  test::FakeFetcher fake_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(AddIncoming, NothingTakenStillSavesAndSchedules) {
  engine_->changed = false;
  EXPECT_EQ(add(R"({"items":[{"url":"ftp://a/x"},{"url":"HTTP://a/y"}]})"), 0u);
  EXPECT_TRUE(engine_->changed.load());
  ASSERT_TRUE(flush_saves(*engine_));
  EXPECT_EQ(test::read_text(dir_ / "downloads.json"), "[]");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "settings.json"));
}

TEST_F(AddIncoming, FieldsOfANewJob) {
  EXPECT_EQ(
      add(R"({"page":{"url":"https://www.example.org/page","title":"My: Page"},)"
          R"("items":[{"url":"https://cdn.example.org/v.MP4","title":"Clip","kind":"",)"
          R"("ext":".MP4","height":720,"languages":["en"],"folder":"Sub/dir"},)"
          R"({"url":"https://www.example.org/w.bin"}],)"
          R"("headers":{"referer":"https://www.example.org/page","userAgent":"UA/1"},)"
          R"("cookies":[{"domain":".example.org","path":"/","name":"a","value":"1","secure":true},)"
          R"({"domain":"other.net","path":"/","name":"b","value":"2","secure":false},)"
          R"({"domain":"www.example.org","path":"/","name":"c","value":"3","secure":false,)"
          R"("hostOnly":true},)"
          R"({"domain":"example.org","path":"/","name":"d","value":"4","secure":false,)"
          R"("hostOnly":true}]})"),
      2u);
  const auto list = jobs();
  ASSERT_EQ(list.size(), 2u);
  const Job& a = list[0];
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(a.how, "file");
  EXPECT_EQ(a.kind, "file");
  EXPECT_EQ(a.title, "Clip");
  EXPECT_EQ(a.group, "My Page");
  EXPECT_EQ(a.site, "example.org");
  EXPECT_EQ(a.folder, dl("Sub dir"));
  EXPECT_EQ(a.name, "Clip");
  EXPECT_EQ(a.ext, "mp4");
  EXPECT_EQ(a.height, 720u);
  EXPECT_EQ(a.languages, std::vector<std::string>{"en"});
  EXPECT_EQ(a.parts, std::vector<float>(16, 0.0f));
  EXPECT_GT(a.added, 0u);
  ASSERT_EQ(a.headers.size(), 2u);
  EXPECT_EQ(a.headers[0],
            (std::pair<std::string, std::string>{"Referer", "https://www.example.org/page"}));
  EXPECT_EQ(a.headers[1], (std::pair<std::string, std::string>{"User-Agent", "UA/1"}));
  ASSERT_EQ(a.cookies.size(), 1u);
  EXPECT_EQ(a.cookies[0].name, "a");
  const Job& b = list[1];
  EXPECT_EQ(b.id, 2u);
  EXPECT_EQ(b.title, "Download");
  // The link's own host, "www." included, picks the cookies.
  ASSERT_EQ(b.cookies.size(), 2u);
  EXPECT_EQ(b.cookies[0].name, "a");
  EXPECT_EQ(b.cookies[1].name, "c");
  EXPECT_EQ(b.folder, dl("My Page"));
  EXPECT_EQ(b.ext, "");
}

// The jobs of one hand-over hold one block of headers, and those of one host one block of
// cookies; each job still sends its own host's cookies with the headers. A second hand-over has
// blocks of its own.
TEST_F(AddIncoming, JobsOfAHandOverShareTheirHeadersAndCookies) {
  const std::string hand_over =
      R"({"page":{"url":"https://a.example/page","title":"Page"},)"
      R"("items":[{"url":"https://a.example/1"},{"url":"https://b.example/2"},)"
      R"({"url":"https://a.example/3"},{"url":"http://a.example/4"}],)"
      R"("headers":{"referer":"https://a.example/page","userAgent":"UA/2"},)"
      R"("cookies":[{"domain":"a.example","path":"/","name":"ca","value":"1","secure":true},)"
      R"({"domain":"b.example","path":"/","name":"cb","value":"2","secure":false}]})";
  ASSERT_EQ(add(hand_over), 4u);
  const auto list = jobs();
  ASSERT_EQ(list.size(), 4u);
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].headers.shares(list[0].headers)) << i;
  }
  EXPECT_TRUE(list[2].cookies.shares(list[0].cookies));
  EXPECT_TRUE(list[3].cookies.shares(list[0].cookies));
  EXPECT_FALSE(list[1].cookies.shares(list[0].cookies));

  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers page = {{"Referer", "https://a.example/page"}, {"User-Agent", "UA/2"}};
  const auto with_cookie = [&](const std::string& cookie) {
    Headers h = page;
    h.emplace_back("Cookie", cookie);
    return h;
  };
  EXPECT_EQ(plain_file_headers(list[0]), with_cookie("ca=1"));
  EXPECT_EQ(plain_file_headers(list[1]), with_cookie("cb=2"));
  EXPECT_EQ(plain_file_headers(list[2]), with_cookie("ca=1"));
  EXPECT_EQ(plain_file_headers(list[3]), page);  // the secure cookie goes to https links only

  // The same links again are in the list already; others of a new hand-over get new blocks.
  ASSERT_EQ(add(R"({"items":[{"url":"https://a.example/5"}],)"
                R"("headers":{"referer":"https://a.example/other"}})"),
            1u);
  const Job fifth = jobs().back();
  EXPECT_FALSE(fifth.headers.shares(list[0].headers));
  EXPECT_EQ(fifth.headers.get(), (Headers{{"Referer", "https://a.example/other"}}));
  EXPECT_TRUE(fifth.cookies.empty());
  // What the list's jobs hold is what they had: the later hand-over changed none of them.
  EXPECT_EQ(plain_file_headers(jobs()[0]), with_cookie("ca=1"));
}

TEST_F(AddIncoming, GroupsSitesAndHeaders) {
  add(R"({"page":{"url":"not a url","title":""},"items":[{"url":"https://www.a.org/1"}],)"
      R"("headers":{"referer":"ftp://x","userAgent":")" +
      std::string(400, 'u') + R"("}})");
  add(R"({"page":{"title":" . . "},"items":[{"url":"https://b.org/2"}],)"
      R"("headers":{"Referer":"http://x/","userAgent":")" +
      std::string(399, 'u') + R"("}})");
  const auto list = jobs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].group, "Downloads");
  EXPECT_EQ(list[0].folder, dl("Downloads"));
  EXPECT_EQ(list[0].site, "a.org");
  EXPECT_TRUE(list[0].headers.empty());
  EXPECT_EQ(list[1].group, "Download");
  ASSERT_EQ(list[1].headers.size(), 1u);  // "Referer" in capitals is not looked up
  EXPECT_EQ(list[1].headers[0].first, "User-Agent");
}

TEST_F(AddIncoming, DuplicatesAndStates) {
  engine_->jobs.lock()->push_back(test::make_job(50, JobState::Paused, "https://a/p"));
  engine_->jobs.lock()->push_back(test::make_job(51, JobState::Done, "https://a/d"));
  engine_->jobs.lock()->push_back(test::make_job(52, JobState::Failed, "https://a/f"));
  engine_->jobs.lock()->push_back(test::make_job(53, JobState::Protected, "https://a/r"));
  engine_->next_id = 60;
  EXPECT_EQ(add(R"({"items":[{"url":"https://a/p"},{"url":"https://a/d"},{"url":"ftp://x"},)"
                R"({"url":"https://a/f"},{"url":"https://a/r"},{"url":"https://a/d"}]})"),
            3u);
  std::vector<uint64_t> ids;
  for (const auto& j : jobs()) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{50, 51, 52, 53, 60, 61, 62}));
}

TEST_F(AddIncoming, NumberingAndNames) {
  std::filesystem::create_directories(dir_ / "dl" / "P");
  test::write_text(dir_ / "dl" / "P" / "taken.MP4", "");
  add(R"({"page":{"title":"P"},"items":[)"
      R"({"url":"https://a/1","kind":"file","title":"Readme"},)"
      R"({"url":"https://a/2","kind":"video","title":"12. Intro"},)"
      R"({"url":"https://a/3","kind":"audio","title":"Outro"},)"
      R"({"url":"https://a/4","kind":"video","title":"x","name":"My: name"},)"
      R"({"url":"https://a/5","title":"Clip"},{"url":"https://a/6","title":"Clip"},)"
      R"({"url":"https://a/7","title":"Taken"},)"
      R"({"url":"https://a/8","ext":"M3U8"},{"url":"https://a/9","ext":"mp4","needsApp":true}]})");
  std::vector<std::string> names, hows;
  for (const auto& j : jobs()) {
    names.push_back(j.name);
    hows.push_back(j.how);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Readme", "02 Intro", "03 Outro", "My name", "Clip",
                                             "Clip (2)", "Taken (2)", "Download", "Download (2)"}));
  EXPECT_EQ(hows, (std::vector<std::string>{"file", "file", "file", "file", "file", "file", "file",
                                            "site", "site"}));
  // One media item is never numbered.
  add(R"({"items":[{"url":"https://b/1","kind":"video","title":"07 - Song"},{"url":"https://b/2"}]})");
  EXPECT_EQ(jobs()[9].name, "07 - Song");
}

// Two unfinished jobs never share a name in a folder, and so never a file: a failed job keeps its
// name whether or not it has a partial file (it may be resumed), and past the numbers in use the
// next free one is taken.
TEST_F(AddIncoming, NamesNeverLeadTwoJobsToOneFile) {
  const auto folder = dir_ / "dl" / "P";
  std::filesystem::create_directories(folder);
  for (const auto& [name, part] : {std::pair{"Kept", true}, std::pair{"Gone", false}}) {
    Job failed = test::make_job(name == std::string("Kept") ? 50 : 51, JobState::Failed);
    failed.folder = folder.string();
    failed.name = name;
    failed.ext = "mp4";
    engine_->jobs.lock()->push_back(failed);
    if (part) test::write_text(folder / (std::string(name) + ".mp4.zuvant-part"), "x");
  }
  engine_->next_id = 60;
  test::write_text(folder / "Clip.mp4", "");
  for (int k = 2; k <= 999; ++k) {
    test::write_text(folder / ("Clip (" + std::to_string(k) + ").mp4"), "");
  }
  add(R"({"page":{"title":"P"},"items":[)"
      R"({"url":"https://a/1","title":"Kept","ext":"mp4"},)"
      R"({"url":"https://a/2","title":"Gone","ext":"mp4"},)"
      R"({"url":"https://a/3","title":"Clip","ext":"mp4"},)"
      R"({"url":"https://a/4","title":"Clip","ext":"mp4"},)"
      R"({"url":"https://a/5","title":"clip","ext":"mp4"}]})");
  std::vector<std::string> names;
  for (const auto& j : jobs()) {
    if (j.id >= 60) names.push_back(j.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Kept (2)", "Gone (2)", "Clip (1000)", "Clip (1001)",
                                             "clip (1002)"}));
}

// A name is taken in its folder (compared as a path, letter case aside) by every job of the list,
// failed ones included, and by an entry on the disk whose name up to its last dot matches. A
// taken name gives way to the first free number.
TEST_F(AddIncoming, TakenNames) {
  const auto folder = dir_ / "dl" / "F";
  std::filesystem::create_directories(folder / "Folder.d");
  for (const char* entry :
       {"clip.MP4", "Song.mp4.zuvant-part", ".hidden", "Kept.bin.zuvant-part"}) {
    test::write_text(folder / entry, "");
  }
  const std::tuple<JobState, std::string, const char*> held[] = {
      {JobState::Failed, folder.string(), "Failed"},
      {JobState::Done, folder.string() + "//", "Finished"},
      {JobState::Failed, folder.string(), "Kept"},  // with its partial file
  };
  for (const auto& [state, job_folder, name] : held) {
    Job j = test::make_job(engine_->next_id++, state);
    j.folder = job_folder;
    j.name = name;
    engine_->jobs.lock()->push_back(j);
  }
  const std::pair<const char*, bool> cases[] = {
      {"Clip", true},     {"clip.MP4", false}, {"Song", false},  {"Song.mp4", true},
      {"hidden", false},  {"Folder", true},    {"Failed", true}, {"finished", true},
      {"Finishe", false}, {"Other", false},    {"kept", true},
  };
  int link = 0;
  for (const auto& [name, taken] : cases) {
    ASSERT_EQ(add(R"({"items":[{"url":"https://a/)" + std::to_string(++link) + R"(","name":")" +
                  name + R"(","folder":"F"}]})"),
              1u);
    EXPECT_EQ(jobs().back().name, taken ? name + std::string(" (2)") : name) << name;
  }
  // Nothing stands in a folder that does not exist.
  add(R"({"items":[{"url":"https://a/0","name":"Clip","folder":"Missing"}]})");
  EXPECT_EQ(jobs().back().name, "Clip");
}

// A folder is one folder whatever its spelling: a job in "real" holds its name against an item
// whose folder is reached through a link to "real" or through "real/../real", whether the folder
// exists yet or not, and so do the files in it; a folder of the same name elsewhere does not.
TEST_F(AddIncoming, AFolderHoldsItsNamesWhateverItsSpelling) {
  const auto base = dir_ / "dl";
  std::filesystem::create_directories(base / "real" / "Added links");
  std::filesystem::create_directories(base / "other");
  std::filesystem::create_directory_symlink(base / "real", base / "link");
  test::write_text(base / "real" / "Added links" / "saved.txt", "");
  for (const auto& [id, folder, name] :
       {std::tuple{50, "Added links", "s7L"}, std::tuple{51, "Not yet", "Later"}}) {
    Job held = test::make_job(id, JobState::Downloading);
    held.folder = (base / "real" / folder).string();
    held.name = name;
    engine_->jobs.lock()->push_back(held);
  }
  engine_->next_id = 60;
  struct Case {
    std::string download_folder, folder, name, want;
  };
  const Case cases[] = {
      {"real", "Added links", "s7L", "s7L (2)"},
      {"link", "Added links", "s7L", "s7L (2)"},
      {"real/../real", "Added links", "S7l", "S7l (2)"},
      {"link/./", "Added links", "saved", "saved (2)"},
      {"link", "Not yet", "Later", "Later (2)"},
      {"other", "Added links", "s7L", "s7L"},
      {"link/../other", "Not yet", "Later", "Later"},
  };
  int link = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.download_folder + " " + c.name);
    engine_->settings.lock()->folder = (base / c.download_folder).string();
    ASSERT_EQ(add(R"({"items":[{"url":"https://a/)" + std::to_string(++link) + R"(","name":")" +
                  c.name + R"(","folder":")" + c.folder + R"("}]})"),
              1u);
    const Job added = jobs().back();
    EXPECT_EQ(added.name, c.want);
    remove_job(*engine_, added.id);
  }
}

// A hand-over lists its folders outside the jobs lock: while the listing is held up, as on a slow
// or network folder, progress reports and the tick's copy of the list go on.
TEST_F(AddIncoming, ASlowFolderKeepsNothingWaiting) {
  const auto folder = dir_ / "dl" / "Slow";
  std::filesystem::create_directories(folder);
  test::write_text(folder / "Clip.mp4", "");
  engine_->jobs.lock()->push_back(test::make_job(50, JobState::Paused));
  engine_->next_id = 60;
  std::future<uint64_t> added;
  {
    test::HeldListing held(folder);
    added = std::async(std::launch::async, [&] {
      return add(R"({"page":{"title":"Slow"},"items":[{"url":"https://a/1","title":"Clip"}]})");
    });
    ASSERT_TRUE(held.wait_entered(10s));
    auto others = std::async(std::launch::async, [&] {
      update_progress(*engine_, 50, HttpProgress{std::vector<float>(16, 0.5f), 5, 10, 1.0, 1});
      return snapshot_jobs(*engine_).size();
    });
    EXPECT_EQ(others.wait_for(5s), std::future_status::ready);
    held.let_go();
    EXPECT_EQ(others.get(), 1u);
  }
  EXPECT_EQ(added.get(), 1u);
  EXPECT_EQ(jobs().back().name, "Clip (2)");  // the listing still counts
  EXPECT_EQ(jobs().front().done, 5u);
}

TEST_F(AddIncoming, TwoHandOversAtOnceAddALinkOnce) {
  for (int round = 0; round < 20; ++round) {
    const std::string text =
        R"({"items":[{"url":"https://same/)" + std::to_string(round) + R"(","title":"Same"}]})";
    std::atomic<uint64_t> total{0};
    std::thread a([&] { total += add(text); });
    std::thread b([&] { total += add(text); });
    a.join();
    b.join();
    EXPECT_EQ(total.load(), 1u);
  }
  std::set<std::string> names;
  for (const auto& j : jobs()) EXPECT_TRUE(names.insert(j.name).second) << j.name;
}

}  // namespace
}  // namespace zuvant
