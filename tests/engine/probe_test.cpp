#include "engine/probe.h"

#include <gtest/gtest.h>

#include <vector>

namespace zuvant {
namespace {

TEST(Probe, ProtectedManifests) {
  struct Case {
    const char* what;
    std::string text;
    bool locked;
  };
  const std::string hls = "#EXTM3U\n#EXT-X-VERSION:3\n";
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
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected_manifest(c.text), c.locked) << c.what;
  }
}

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
  const std::optional<bool> more, yes = true, no = false;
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
  std::function<std::optional<BodyPiece>()> source() {
    return [this]() -> std::optional<BodyPiece> {
      if (taken == pieces.size()) return std::nullopt;
      return pieces[taken++];
    };
  }
};

TEST(Probe, StreamListBody) {
  const std::string half(kStreamListLimit / 2, 'a');
  struct Case {
    const char* what;
    std::vector<BodyPiece> pieces;
    std::expected<std::string, std::string> result;
    size_t taken;  // pieces read before the call ended
  };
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
    Pieces p{c.pieces};
    EXPECT_EQ(fetch_stream_list(p.source()), c.result) << c.what;
    EXPECT_EQ(p.taken, c.taken) << c.what;
  }
}

TEST(Probe, PushedBodyStopsAtTheLimit) {
  StreamListReader reader;
  EXPECT_TRUE(reader.add(std::string(kStreamListLimit, 'x')));
  EXPECT_FALSE(reader.add("y"));
  // A client error after the refusal does not replace it.
  reader.fail("connection reset");
  EXPECT_EQ(reader.result(),
            std::unexpected(std::string("The stream's list is too large to check")));
}

}  // namespace
}  // namespace zuvant
