/*
 * Turns pasted text into jobs. LinkIterator cuts the text into white-space-separated tokens and
 * yields the http and https ones as IncomingItems through offered_link. pasted_hand_over writes
 * them into the hand-over JSON shape, and add_links reads that JSON back with read_incoming and
 * gives it to the engine. The iterator keeps its position and remaining count between calls, so it
 * reads the text once, front to back.
 */
#include "core/links.h"

#include "engine/adding.h"
#include "util/json_write.h"
#include "util/text.h"
#include "util/url.h"

namespace zuvant {

namespace {

// The last segment of a URL's path as the parser writes it.
std::string last_segment(const Url& url) {
  const std::string path = url.path();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_page_or_stream(std::string_view ext) {
  return ext.empty() || ext == "mpd" || ext == "php" || ext == "m3u8" || ext == "html";
}

}  // namespace

IncomingItem offered_link(std::string_view token) {
  IncomingItem item;
  item.url = std::string(token);
  if (const auto url = parse_url(token)) {
    const std::string segment = last_segment(*url);
    const std::string lower = ascii_lower(segment);
    // The extension comes from the lowercased segment, so "Clip.MP4" gives "mp4". A suffix of more
    // than five characters, or nothing after the dot, leaves ext empty.
    if (const size_t dot = lower.rfind('.'); dot != std::string::npos) {
      const std::string candidate = lower.substr(dot + 1);
      if (!candidate.empty() && candidate.size() <= 5) item.ext = candidate;
    }
    const size_t dot = segment.rfind('.');
    // The title keeps the original case and drops everything from the last dot, so "Clip.MP4"
    // gives "Clip". A token that does not parse leaves the title empty.
    item.title = dot == std::string::npos ? segment : segment.substr(0, dot);
  }
  // An empty extension counts as a page, so a link with none is handed over as a video that needs
  // the app.
  item.needs_app = is_page_or_stream(item.ext);
  item.kind = item.needs_app ? "video" : "file";
  return item;
}

std::optional<IncomingItem> LinkIterator::next_link() {
  // The count drops once per call, and each call returns at most one link.
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  while (pos_ < text_.size()) {
    // Skip white space, then take the token up to the next white space.
    while (pos_ < text_.size()) {
      size_t next = pos_;
      if (!is_unicode_space(decode_utf8(text_, next))) break;
      pos_ = next;
    }
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      size_t next = pos_;
      if (is_unicode_space(decode_utf8(text_, next))) break;
      pos_ = next;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (token.starts_with("http://") || token.starts_with("https://")) return offered_link(token);
  }
  return std::nullopt;
}

std::string pasted_hand_over(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("page");
  w.begin_object();
  w.key("title");
  w.string("Added links");
  w.end_object();
  w.key("items");
  w.begin_array();
  LinkIterator links(text);
  while (auto item = links.next_link()) {
    w.begin_object();
    w.key("url");
    w.string(item->url);
    w.key("title");
    w.string(item->title);
    w.key("kind");
    w.string(item->kind);
    w.key("needsApp");
    w.boolean(item->needs_app);
    w.key("ext");
    w.string(item->ext);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

uint64_t add_links(Engine& engine, std::string_view text) {
  // The same road as the extension's hand-overs: through the hand-over's JSON form and reader.
  auto incoming = read_incoming(pasted_hand_over(text));
  if (!incoming) return 0;  // cannot happen: every value built above has its expected type
  return add_incoming(engine, std::move(*incoming));
}

}  // namespace zuvant
