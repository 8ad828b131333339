/*
 * Tests the stream-list probe from its text helpers up to a live fetch. is_protected_manifest
 * judges a manifest's text, while is_stream_list_type and starts_as_stream_list decide from a
 * Content-Type or the first bytes whether an answer is an HLS or DASH list. fetch_stream_list and
 * StreamListReader gather a body no larger than kStreamListLimit, and skip_comment_lines with
 * resolve_variant_url follow a master list to a variant. The StreamProbe fixture then runs
 * probe_streams against a loopback server and checks both the outcome and the exact request
 * targets of each probe.
 */
#include "engine/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "support/engine.h"
#include "support/http_server.h"

namespace zuvant {
namespace {

// The exact message a locked list yields; the StreamProbe cases expect
// FetchOutcome::protected_media to carry it word for word.
constexpr const char* kProtected =
    "Protected: this video is locked with copy protection, so it can't be saved";

// Each case is a whole manifest text and whether it counts as locked. Text holding an upper-case
// #EXTM3U anywhere is judged only by key lines that start a line, where a SAMPLE-AES method, an
// skd URI or a key format other than a quoted identity locks it. Any other text, including a
// lower-case #extm3u header, is judged by DASH markers such as ContentProtection, default_KID or
// pssh.
TEST(Probe, ProtectedManifests) {
  struct Case {
    const char* what;
    std::string text;
    bool locked;
  };
  const std::string hls = "#EXTM3U\n#EXT-X-VERSION:3\n";
  // A plain AES-128 key stays unlocked, and marker words outside a key tag at the line start are
  // ignored, as the rows below show.
  const Case cases[] = {
      {"AES-128 with a key URI", hls + "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\nseg.ts\n", false},
      {"SAMPLE-AES", hls + "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n", true},
      {"SAMPLE-AES-CTR", hls + "#EXT-X-KEY:URI=\"k\",METHOD=SAMPLE-AES-CTR\n", true},
      {"session key", hls + "#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES\n", true},
      {"identity key format, any case",
       hls + "#EXT-X-KEY:METHOD=AES-128,KEYFORMAT=\"Identity\",URI=\"k\"\n", false},
      {"another key format", hls + "#EXT-X-KEY:METHOD=AES-128,KEYFORMAT=\"com.x\"\n", true},
      {"key format without quotes", hls + "#EXT-X-KEY:METHOD=AES-128,KEYFORMAT=identity\n", true},
      {"skd URI", hls + "#EXT-X-KEY:METHOD=AES-128,URI=\"skd://x\"\n", true},
      {"lower-case key line", hls + "#ext-x-key:method=sample-aes,uri=\"k\"\n", true},
      {"key line after CR LF lines",
       "#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXT-X-KEY:METHOD=SAMPLE-AES\r\n", true},
      {"last line without a line feed", hls + "#EXT-X-KEY:METHOD=SAMPLE-AES", true},
      {"marker outside a key line",
       hls + "#EXT-X-STREAM-INF:BANDWIDTH=1,X=\"SKD://a METHOD=SAMPLE-AES\"\n# KEYFORMAT=x\n",
       false},
      {"key tag not at the line start", hls + " #EXT-X-KEY:METHOD=SAMPLE-AES\n", false},
      {"HLS rules only, despite ContentProtection",
       hls + "<ContentProtection schemeIdUri=\"x\"/>\n", false},
      {"lower-case header: DASH rule, key lines not looked at",
       "#extm3u\n#EXT-X-KEY:METHOD=SAMPLE-AES\n", false},
      {"lower-case header with a DASH marker", "#extm3u\ncenc:pssh\n", true},
      {"header anywhere in the text", "junk #EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES\n", true},
      {"DASH ContentProtection, any case",
       "<MPD><Period><AdaptationSet><CONTENTPROTECTION value=\"cenc\"/></AdaptationSet></Period>"
       "</MPD>",
       true},
      {"DASH default_KID", "<MPD xmlns:cenc=\"x\"><X cenc:default_KID=\"1\"/></MPD>", true},
      {"DASH pssh only", "<MPD><cenc:pssh>AAAA</cenc:pssh></MPD>", true},
      {"DASH without protection", "<MPD><Period/></MPD>", false},
      {"empty text", "", false},
  };
  // The case name goes with each failure, so one broken rule shows by name while the other cases
  // still run.
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected_manifest(c.text), c.locked) << c.what;
  }
}

// Matching ignores case, surrounding spaces and parameters after a semicolon, but needs the whole
// media type: a longer type ending in .x, a generic XML type or an empty value gives false.
TEST(Probe, StreamListTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"application/vnd.apple.mpegurl", true},
      {"application/x-mpegURL", true},
      {"audio/mpegurl", true},
      {"audio/x-mpegurl", true},
      {" application/dash+xml ; charset=utf-8", true},
      {"video/vnd.mpeg.dash.mpd", true},
      {"text/html", false},
      {"text/plain", false},
      {"application/xml", false},
      {"application/octet-stream", false},
      {"application/vnd.apple.mpegurl.x", false},
      {"", false},
  };
  for (const auto& [type, list] : cases) EXPECT_EQ(is_stream_list_type(type), list) << type;
}

// Told from the first bytes: a stream list, something else, or not yet known (nothing).
TEST(Probe, StreamListStarts) {
  // The empty optional stands for "read more first"; yes and no are settled answers.
  const std::optional<bool> more, yes = true, no = false;
  // A leading BOM and white space are skipped, and XML declarations and closed comments are passed
  // over before the root is judged. An upper-case #EXTM3U, or an MPD name ending at a space, > or
  // /, gives yes, and anything else gives no. A prefix that could still grow into either, like
  // #EXTM, <MPD or an unclosed comment, stays undecided. The MP4-like head is built with an
  // explicit length of 12 because its zero bytes would end a plain literal.
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"#EXTM3U\n#EXT-X-VERSION:3\n", yes},
      {"#EXTM3U", yes},
      {"\xEF\xBB\xBF \r\n\t#EXTM3U\n", yes},
      {"#EXTM", more},
      {"#extm3u\n", no},
      {"#EXTINF:1,\n", no},
      {"", more},
      {"\xEF\xBB", more},
      {" \n ", more},
      {"<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">", yes},
      {"<MPD>", yes},
      {"<MPD/>", yes},
      {"<MPDX>", no},
      {"<MPD", more},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD type=\"static\">", yes},
      {"<?xml version=\"1.0\"?><!-- a -- comment --><!--two-->\n <MPD>", yes},
      {"<?xml version=\"1.0\"", more},
      {"<!-- not closed", more},
      {"<!", more},
      {"<?xml version=\"1.0\"?><html>", no},
      {"<!DOCTYPE html><html>", no},
      {"<html><body>#EXTM3U</body></html>", no},
      {"{\"formats\":[]}", no},
      {std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       no},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(starts_as_stream_list(head), want) << head;
}

// A body source over fixed pieces that counts how many were taken.
struct Pieces {
  std::vector<BodyPiece> pieces;
  size_t taken = 0;
  // The callable captures this, so the Pieces object must outlive it. Each call hands out the next
  // piece and advances taken, then returns nullopt once all are used, so taken counts every piece
  // pulled, a failed one included.
  std::function<std::optional<BodyPiece>()> source() {
    return [this]() -> std::optional<BodyPiece> {
      if (taken == pieces.size()) return std::nullopt;
      return pieces[taken++];
    };
  }
};

// fetch_stream_list joins pieces until the source runs dry. It stops pulling as soon as the body
// passes kStreamListLimit or a piece is an error, and returns that error text unchanged. For
// example, two halves pass, while a following one-byte piece fails after 3 pulls and the fourth
// piece is never read.
TEST(Probe, StreamListBody) {
  // Two of these form the largest body the cases expect to pass.
  const std::string half(kStreamListLimit / 2, 'a');
  struct Case {
    const char* what;
    std::vector<BodyPiece> pieces;
    std::expected<std::string, std::string> result;
    size_t taken;  // pieces read before the call ended
  };
  // In the UTF-8 row, the stray 0xff and the cut-off two-byte start left by the second piece each
  // become one U+FFFD (EF BF BD), while the valid a and b stay unchanged.
  const Case cases[] = {
      {"pieces joined", {"#EXT", "M3U\n"}, "#EXTM3U\n", 2},
      {"no body", {}, "", 0},
      {"exactly the limit", {half, half}, half + half, 2},
      {"one byte over the limit, rest unread",
       {half, half, "b", "never read"},
       std::unexpected(std::string("The stream's list is too large to check")),
       3},
      {"a failed piece, without a prefix",
       {"#EXTM3U", std::unexpected(std::string("Operation timed out")), "x"},
       std::unexpected(std::string("Operation timed out")),
       2},
      {"invalid UTF-8 replaced",
       {"a\xff", "\xe2\x82", "b"},
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b",
       3},
  };
  for (const auto& c : cases) {
    // A fresh Pieces for each case, so taken starts at zero.
    Pieces p{c.pieces};
    EXPECT_EQ(fetch_stream_list(p.source()), c.result) << c.what;
    EXPECT_EQ(p.taken, c.taken) << c.what;
  }
}

// StreamListReader is the push form. add returns false once the total passes kStreamListLimit, and
// a body of exactly the limit is still accepted.
TEST(Probe, PushedBodyStopsAtTheLimit) {
  StreamListReader reader;
  EXPECT_TRUE(reader.add(std::string(kStreamListLimit, 'x')));
  EXPECT_FALSE(reader.add("y"));
  // A client error after the refusal does not replace it.
  reader.fail("connection reset");
  EXPECT_EQ(reader.result(),
            std::unexpected(std::string("The stream's list is too large to check")));
}

// skip_comment_lines moves next past empty lines and lines starting with #, then returns the first
// other line with its white space kept, or nullopt at the end. resolve_variant_url trims that
// line, resolves it against the master URL by replacing the last path segment and dropping the
// query, and takes an absolute URL as it is.
TEST(Probe, VariantLines) {
  const std::string_view lines[] = {"#EXTM3U", "", "#EXT-X-STREAM-INF:BANDWIDTH=1", "  v1/a.m3u8\t",
                                    "v2/b.m3u8"};
  // next is shared across calls, so each call resumes after the line the previous call returned.
  size_t next = 0;
  const auto first = skip_comment_lines(lines, next);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "  v1/a.m3u8\t");
  EXPECT_EQ(skip_comment_lines(lines, next), "v2/b.m3u8");
  EXPECT_EQ(skip_comment_lines(lines, next), std::nullopt);
  const auto base = parse_url("https://h/live/master.m3u8?t=1");
  ASSERT_TRUE(base);
  EXPECT_EQ(resolve_variant_url(*base, *first)->href(), "https://h/live/v1/a.m3u8");
  EXPECT_EQ(resolve_variant_url(*base, "https://o/x.m3u8")->href(), "https://o/x.m3u8");
}

// A site job's stream lists on a loopback server, probed as the job task does before yt-dlp.
class StreamProbe : public ::testing::Test {
 protected:
  // An assertion failure in SetUp ends the test, so client_ is set whenever a case runs.
  void SetUp() override {
    auto client = HttpClient::create(HttpClient::Options{"test", std::chrono::seconds(5), 4});
    ASSERT_TRUE(client);
    client_ = *client;
  }
  // Each probe builds a fresh site job with a cancel flag that stays false, and returns
  // probe_streams' result unchanged.
  std::optional<FetchOutcome> probe(const std::string& url) {
    Job j = test::make_job(1, JobState::Downloading, url);
    j.how = "site";
    return probe_streams(*client_, j, std::make_shared<std::atomic<bool>>(false));
  }

  test::TestServer server_;
  std::shared_ptr<HttpClient> client_;
};

// Each route pins one way a list is recognised: by a .m3u8 or .mpd path in any case, ignoring
// query and fragment; by a stream-list Content-Type; or by the first bytes when the type names
// neither. A master list whose own text is locked answers at once. Otherwise only its first
// variant is fetched and judged, so in the /two case the locked second variant is never requested.
TEST_F(StreamProbe, ListsByNameTypeOrFirstBytes) {
  const std::string key_protected =
      "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n#EXTINF:1,\na.ts\n";
  const std::string plain = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:1,\na.ts\n";
  const std::string protected_master =
      "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "v1.m3u8\n";
  const std::string protected_dash =
      "<MPD><ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\"/></MPD>";
  const std::pair<std::string, std::string> hls_type = {"Content-Type",
                                                        "application/vnd.apple.mpegurl"};
  const std::pair<std::string, std::string> html_type = {"Content-Type",
                                                         "text/html; charset=utf-8"};
  // The extension is upper-case here, so path matching must ignore case.
  server_.answer("/live/master.M3U8", 200, key_protected);
  server_.answer("/frag/x.m3u8", 200, key_protected);
  server_.answer(
      "/m/master.m3u8", 200,
      "#EXTM3U\r\n# c\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\n v1/index.m3u8 \r\nv2/index.m3u8\r\n");
  server_.answer("/m/v1/index.m3u8", 200, key_protected);
  server_.answer(
      "/s/master.m3u8", 200,
      "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"x\"\n#EXT-X-STREAM-INF:BANDWIDTH="
      "1\nv1.m3u8\n");
  server_.answer(
      "/two/master.m3u8", 200,
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv1.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nv2.m3u8\n");
  server_.answer("/two/v1.m3u8", 200, plain);
  server_.answer("/two/v2.m3u8", 200, key_protected);
  // A 404 on an .mpd path ends in the empty outcome after one request, not in a failure.
  server_.answer("/err/x.mpd", 404, "<html><body>not found</body></html>");
  server_.answer("/dash/x.mpd", 200, protected_dash);
  // Stream lists whose addresses do not say so: the answer does.
  server_.answer("/hls/sa-noext", 200, protected_master, {hls_type});
  server_.answer("/hls/sa.m3u8", 200, protected_master, {hls_type});
  // text/plain names no list, so this one is found by its first bytes, which start with a UTF-8
  // BOM.
  server_.answer("/hls/variant-noext", 200,
                 "\xEF\xBB\xBF#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv/1.m3u8\n",
                 {{"Content-Type", "text/plain"}});
  server_.answer("/hls/v/1.m3u8", 200, key_protected);
  // audio/mpegurl marks this as a list, but its plain AES-128 key does not lock it, so the outcome
  // is empty.
  server_.answer("/hls/plain-noext", 200, plain, {{"Content-Type", "audio/mpegurl"}});
  server_.answer("/dash/typed", 200, protected_dash,
                 {{"Content-Type", "Application/DASH+XML; x=1"}});
  server_.answer("/dash/sniffed", 200,
                 "\n<?xml version=\"1.0\"?>\n<!-- made by a packager -->\n<MPD xmlns=\"urn:x\">"
                 "<cenc:pssh>AAAA</cenc:pssh></MPD>",
                 {{"Content-Type", "application/octet-stream"}});
  // A typed list that runs past the limit fails with the size message.
  server_.answer("/hls/too-large", 200, "#EXTM3U\n" + std::string(kStreamListLimit, '#'),
                 {hls_type});
  // Ordinary pages: yt-dlp's, whatever their text holds further on and however large they are.
  server_.answer("/watch", 200, "<!doctype html><p>#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES\n</p>",
                 {html_type});
  // A page larger than the limit still gives the empty outcome, so the size check applies only to
  // bodies taken as lists.
  server_.answer("/big-page", 200, "<html>" + std::string(kStreamListLimit + 1, ' ') + "</html>",
                 {html_type});
  // With no Content-Type and spaces before <html>, the first bytes say no, so the
  // ContentProtection text inside is never judged.
  server_.answer("/untyped-page", 200, "  <html><ContentProtection/></html>");
  // The first bytes of a page that leave it open, then the connection drops.
  server_.route("/cut-page", [](const test::Request&, test::Reply& r) {
    // The headers promise 1000 bytes, but only an unfinished XML declaration arrives before the
    // close. The probe is left undecided and still gives the empty outcome, not a failure.
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<?xml version=\"1.0\"");
    r.close();
  });

  struct Case {
    std::string path;
    std::optional<FetchOutcome> want;  // nothing: the job is yt-dlp's
    std::vector<std::string> requests;
  };
  const std::optional<FetchOutcome> locked = FetchOutcome::protected_media(kProtected);
  // reader_ran is the empty outcome, which the want field's comment ties to the job being
  // yt-dlp's.
  const std::optional<FetchOutcome> reader_ran;
  const Case cases[] = {
      {"/live/master.M3U8?token=1", locked, {"/live/master.M3U8?token=1"}},
      // A fragment after the extension: the answer shows the playlist.
      {"/frag/x.m3u8#frag", locked, {"/frag/x.m3u8"}},
      {"/m/master.m3u8", locked, {"/m/master.m3u8", "/m/v1/index.m3u8"}},
      {"/s/master.m3u8", locked, {"/s/master.m3u8"}},
      {"/two/master.m3u8", reader_ran, {"/two/master.m3u8", "/two/v1.m3u8"}},
      {"/err/x.mpd", reader_ran, {"/err/x.mpd"}},
      {"/dash/x.mpd", locked, {"/dash/x.mpd"}},
      {"/hls/sa-noext", locked, {"/hls/sa-noext"}},
      {"/hls/sa.m3u8#x", locked, {"/hls/sa.m3u8"}},
      {"/hls/variant-noext", locked, {"/hls/variant-noext", "/hls/v/1.m3u8"}},
      {"/hls/plain-noext", reader_ran, {"/hls/plain-noext"}},
      {"/dash/typed", locked, {"/dash/typed"}},
      {"/dash/sniffed", locked, {"/dash/sniffed"}},
      {"/hls/too-large",
       FetchOutcome::failed("The stream's list is too large to check"),
       {"/hls/too-large"}},
      {"/watch?v=1", reader_ran, {"/watch?v=1"}},
      {"/big-page", reader_ran, {"/big-page"}},
      {"/untyped-page", reader_ran, {"/untyped-page"}},
      {"/cut-page", reader_ran, {"/cut-page"}},
  };
  // The server's target list grows across cases, so seen marks where the current case's requests
  // begin. Fragments never appear in it because they are not sent.
  size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(probe(server_.url(c.path)), c.want) << c.path;
    const auto all = server_.targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()),
              c.requests)
        << c.path;
    seen = all.size();
  }
}

}  // namespace
}  // namespace zuvant
