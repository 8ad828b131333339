/*
 * Checks how pasted text becomes download items. offered_link turns one link into an IncomingItem
 * with its extension, title, kind and needs_app flag. LinkIterator splits text into http and https
 * links, pasted_hand_over wraps the found items in a JSON page form, and add_links makes engine
 * jobs from them. The last test runs a real engine with a stub fetch that waits to be cancelled,
 * so it pauses every job before waiting for the task pool.
 */
#include "core/links.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/control.h"
#include "support/engine.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

TEST(PastedLinks, WorkedExamples) {
  struct Case {
    const char* link;
    const char* ext;
    const char* title;
    bool video;
  };
  // The extension is lowercased and taken after the last dot of the last path segment, and the
  // title is that segment without it; the query and fragment are ignored. Some extensions make
  // file items, such as mp4, gz, htm, m3u, mp3 and even "zip," with its comma. Pages, streams and
  // names with no extension or an unlisted one such as backup become video items that need the
  // app; the unlisted extension is dropped, but the title is still cut at the dot. A link that
  // does not parse gives empty fields.
  const Case cases[] = {
      {"https://h/media/Clip.Final.MP4", "mp4", "Clip.Final", false},
      {"https://h/watch", "", "watch", true},
      {"https://h/watch?v=1", "", "watch", true},
      {"https://h/", "", "", true},
      {"https://h", "", "", true},
      {"https://h/live/master.m3u8", "m3u8", "master", true},
      {"https://h/page.PHP", "php", "page", true},
      {"https://h/a/archive.tar.gz", "gz", "archive.tar", false},
      {"https://h/backup/data.backup", "", "data", true},
      {"https://h/docs/.profile", "", "", true},
      {"https://h/f.htm", "htm", "f", false},
      {"https://h/s.m3u", "m3u", "s", false},
      {"https://h/a.html", "html", "a", true},
      {"https://h/d.mpd", "mpd", "d", true},
      {"https://h/dot.", "", "dot", true},
      {"https://h/My%20File.ZIP,", "zip,", "My%20File", false},  // punctuation stays
      {"https://h/x.mp3#frag", "mp3", "x", false},
      {"http://[bad/x.mp4", "", "", true},  // does not parse
  };
  for (const auto& c : cases) {
    const IncomingItem item = offered_link(c.link);
    EXPECT_EQ(item.url, c.link);
    EXPECT_EQ(item.ext, c.ext) << c.link;
    EXPECT_EQ(item.title, c.title) << c.link;
    EXPECT_EQ(item.kind, c.video ? "video" : "file") << c.link;
    EXPECT_EQ(item.needs_app, c.video) << c.link;
  }
}

// Collects every URL the iterator yields, in order, for comparison with the expected lists.
std::vector<std::string> links_of(std::string_view text) {
  std::vector<std::string> out;
  LinkIterator it(text);
  while (auto item = it.next_link()) out.push_back(item->url);
  return out;
}

TEST(PastedLinks, Tokens) {
  EXPECT_EQ(links_of("see https://a/1, and http://b/2\nHTTP://c/3 ftp://d www.e.com xhttps://f "
                     "https://a/1"),
            (std::vector<std::string>{"https://a/1,", "http://b/2", "https://a/1"}));
  // Unicode white space separates tokens: no-break space, ideographic space, line separator.
  EXPECT_EQ(
      links_of("https://a/1\xC2\xA0https://a/2\xE3\x80\x80https://a/3\xE2\x80\xA8https://a/4"),
      (std::vector<std::string>{"https://a/1", "https://a/2", "https://a/3", "https://a/4"}));
  EXPECT_TRUE(links_of("").empty());
  EXPECT_TRUE(links_of(" \t\n").empty());
}

TEST(PastedLinks, AtMostTheFirst200) {
  std::string text;
  // Each link is preceded by a plain word, so non-links do not count toward the limit.
  for (int i = 1; i <= 250; ++i) text += "word https://h/" + std::to_string(i) + ".zip ";
  const auto links = links_of(text);
  ASSERT_EQ(links.size(), 200u);
  EXPECT_EQ(links.front(), "https://h/1.zip");
  EXPECT_EQ(links.back(), "https://h/200.zip");
}

TEST(PastedLinks, HandOverForm) {
  // The URL keeps its typed case while the extension is lowercased, and .mp4 here makes a file
  // item needing no app. Text without links still gives the page object with an empty item list.
  EXPECT_EQ(pasted_hand_over("x https://h/a.MP4 y"),
            R"({"page":{"title":"Added links"},"items":[{"url":"https://h/a.MP4","title":"a",)"
            R"("kind":"file","needsApp":false,"ext":"mp4"}]})");
  EXPECT_EQ(pasted_hand_over("no links"), R"({"page":{"title":"Added links"},"items":[]})");
}

TEST(PastedLinks, AddLinksMakesJobs) {
  test::TempDir dir;
  auto engine = test::make_engine(dir.path(), 1, 16, (dir / "dl").string());
  engine->fetch_job = [](Engine&, const Job&, const CancelFlag& cancel, uint64_t) -> FetchOutcome {
    for (int i = 0; i < 2000 && !cancel->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FetchOutcome::paused();
  };
  // Three links give two jobs: the repeated a.zip is added once, the watch page becomes a site job
  // for host h, and "nothing" is not a link.
  EXPECT_EQ(add_links(*engine, "https://h/a.zip https://h/a.zip https://h/watch nothing"), 2u);
  EXPECT_EQ(add_links(*engine, "nothing here"), 0u);
  const auto jobs = snapshot_jobs(*engine);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].group, "Added links");
  // Jobs go into an "Added links" group and a subfolder of the same name inside the download
  // folder.
  EXPECT_EQ(jobs[0].folder, (dir / "dl" / "Added links").string());
  EXPECT_EQ(jobs[0].how, "file");
  EXPECT_EQ(jobs[1].how, "site");
  EXPECT_EQ(jobs[1].kind, "video");
  EXPECT_EQ(jobs[1].site, "h");
  // Pausing ends the stub fetches so that wait_idle can finish within its 10 seconds.
  for (const auto& j : jobs) pause_job(*engine, j.id);
  EXPECT_TRUE(engine->tasks.wait_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zuvant
