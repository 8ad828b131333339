#include "engine/probe.h"

#include <chrono>
#include <utility>

#include "net/http_session.h"
#include "util/text.h"

namespace zuvant {

namespace {

constexpr std::string_view kTooLarge = "The stream's list is too large to check";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_protected_key_line(std::string_view line) {
  const std::string upper = ascii_upper(line);
  if (!upper.starts_with("#EXT-X-KEY") && !upper.starts_with("#EXT-X-SESSION-KEY")) return false;
  return contains(upper, "METHOD=SAMPLE-AES") ||
         (contains(upper, "KEYFORMAT=") && !contains(upper, "KEYFORMAT=\"IDENTITY\"")) ||
         contains(upper, "SKD://");
}

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skip_xml_space(std::string_view& s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
}

// Whether `s` begins with `word`; nothing while `s` is a shorter beginning of it.
std::optional<bool> begins_with(std::string_view s, std::string_view word) {
  if (s.size() < word.size() && word.starts_with(s)) return std::nullopt;
  return s.starts_with(word);
}

constexpr auto kProbeLimit = std::chrono::seconds(20);

// Requests `url` for the probe and reads its answer as a stream list: its text; nothing when it
// is no stream list; or the end of the job (a failure, or a pause when the pause came meanwhile).
// `named` says that the address is known to be a stream list (its path ends in .m3u8 or .mpd, or
// a master list named it): the answer is then read whatever it is, and a failure ends the job.
// Any other address is a stream list only when the answer's content type or first bytes say so;
// until they do, nothing ends the job: a failed request or any other answer (a page) is left to
// yt-dlp, and no more of it is read than it takes to tell.
std::expected<std::optional<std::string>, FetchOutcome> fetch_probe(HttpClient& client,
                                                                    const std::string& url,
                                                                    const Job& job,
                                                                    const CancelFlag& cancel,
                                                                    bool named) {
  HttpSession session(client);
  HttpRequest request;
  request.url = url;
  request.headers = make_request_headers(job.headers);
  request.accept_gzip = true;
  request.total_limit = kProbeLimit;
  if (auto sent = session.send(request, cancel.get()); !sent) {
    if (cancel->load()) return std::unexpected(FetchOutcome::paused());
    if (!named) return std::nullopt;
    return std::unexpected(
        FetchOutcome::failed("Could not reach the stream: " + sent.error().text));
  }
  // The first bytes, read to tell a stream list from a page.
  std::string head;
  bool ended = false;
  if (!named && !is_stream_list_type(session.header("content-type").value_or(""))) {
    for (;;) {
      if (const auto list = starts_as_stream_list(head)) {
        if (!*list) return std::nullopt;
        break;
      }
      if (ended || head.size() >= kStreamListHeadLimit) return std::nullopt;
      auto piece = session.next_piece();
      if (!piece) {
        if (cancel->load()) return std::unexpected(FetchOutcome::paused());
        return std::nullopt;
      }
      if (*piece) {
        head.append(**piece);
      } else {
        ended = true;
      }
    }
  }
  auto text = fetch_stream_list([&]() -> std::optional<BodyPiece> {
    if (!head.empty()) return BodyPiece(std::exchange(head, {}));
    if (ended) return std::nullopt;
    auto piece = session.next_piece();
    if (!piece) return BodyPiece(std::unexpected(std::move(piece.error().text)));
    if (!*piece) return std::nullopt;
    return BodyPiece(std::string(**piece));
  });
  if (!text) {
    if (cancel->load()) return std::unexpected(FetchOutcome::paused());
    return std::unexpected(FetchOutcome::failed(std::move(text.error())));
  }
  return std::move(*text);
}

}  // namespace

bool is_stream_list_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  const std::string lower = ascii_lower(media);
  for (std::string_view type :
       {"application/vnd.apple.mpegurl", "application/x-mpegurl", "application/mpegurl",
        "audio/mpegurl", "audio/x-mpegurl", "application/dash+xml", "video/vnd.mpeg.dash.mpd"}) {
    if (lower == type) return true;
  }
  return false;
}

std::optional<bool> starts_as_stream_list(std::string_view head) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (const auto bom = begins_with(head, kBom); !bom) {
    return std::nullopt;
  } else if (*bom) {
    head.remove_prefix(kBom.size());
  }
  skip_xml_space(head);
  if (head.empty()) return std::nullopt;
  if (head.front() == '#') return begins_with(head, "#EXTM3U");
  // An XML document: its declaration and comments come before the root element.
  for (;;) {
    skip_xml_space(head);
    if (head.empty()) return std::nullopt;
    if (head.front() != '<') return false;
    if (const auto comment = begins_with(head, "<!--"); !comment) {
      return std::nullopt;
    } else if (*comment) {
      const size_t end = head.find("-->", 4);
      if (end == std::string_view::npos) return std::nullopt;
      head.remove_prefix(end + 3);
      continue;
    }
    if (head.starts_with("<?")) {
      const size_t end = head.find("?>", 2);
      if (end == std::string_view::npos) return std::nullopt;
      head.remove_prefix(end + 2);
      continue;
    }
    const auto root = begins_with(head, "<MPD");
    if (!root || !*root) return root;
    // The whole name: "<MPD" followed by white space, "/" or ">".
    if (head.size() == 4) return std::nullopt;
    const char next = head[4];
    return is_xml_space(next) || next == '/' || next == '>';
  }
}

bool StreamListReader::add(std::string_view bytes) {
  if (error_) return false;
  buffer_.append(bytes);
  if (buffer_.size() > kStreamListLimit) {
    error_ = std::string(kTooLarge);
    buffer_.clear();
    return false;
  }
  return true;
}

void StreamListReader::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

std::expected<std::string, std::string> StreamListReader::result() const {
  if (error_) return std::unexpected(*error_);
  return lossy_utf8(buffer_);
}

std::expected<std::string, std::string> fetch_stream_list(
    const std::function<std::optional<BodyPiece>()>& next_piece) {
  StreamListReader reader;
  while (auto piece = next_piece()) {
    if (!*piece) {
      reader.fail(std::move(piece->error()));
      break;
    }
    if (!reader.add(**piece)) break;
  }
  return reader.result();
}

bool is_protected_manifest(std::string_view text) {
  if (contains(text, "#EXTM3U")) {
    for (const std::string_view line : text_lines(text)) {
      if (is_protected_key_line(line)) return true;
    }
    return false;
  }
  const std::string lower = ascii_lower(text);
  return contains(lower, "<contentprotection") || contains(lower, "cenc:default_kid") ||
         contains(lower, "cenc:pssh");
}

std::optional<std::string_view> skip_comment_lines(std::span<const std::string_view> lines,
                                                   size_t& next) {
  while (next < lines.size()) {
    const std::string_view line = lines[next++];
    if (!line.empty() && !line.starts_with('#')) return line;
  }
  return std::nullopt;
}

std::optional<Url> resolve_variant_url(const Url& base, std::string_view line) {
  return parse_url(trim_unicode_space(line), &base);
}

std::optional<FetchOutcome> probe_streams(HttpClient& client, const Job& job,
                                          const CancelFlag& cancel) {
  const std::string before_query = ascii_lower(job.url.substr(0, job.url.find('?')));
  const bool named = before_query.ends_with(".m3u8") || before_query.ends_with(".mpd");
  auto list = fetch_probe(client, job.url, job, cancel, named);
  if (!list) return std::move(list.error());
  if (!*list) return std::nullopt;
  if (is_protected_manifest(**list)) {
    return FetchOutcome::protected_media(std::string(kProtectedText));
  }
  if (list->value().find("#EXT-X-STREAM-INF") == std::string::npos) return std::nullopt;
  // A byte-order mark before the header is no line of the list.
  std::string_view body = **list;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const auto lines = text_lines(body);
  size_t next = 0;
  const auto line = skip_comment_lines(lines, next);
  const auto base = parse_url(job.url);
  if (!line || !base) return std::nullopt;
  const auto variant = resolve_variant_url(*base, *line);
  if (!variant) return std::nullopt;
  auto variant_list = fetch_probe(client, variant->href(), job, cancel, true);
  if (!variant_list) return std::move(variant_list.error());
  if (*variant_list && is_protected_manifest(**variant_list)) {
    return FetchOutcome::protected_media(std::string(kProtectedText));
  }
  return std::nullopt;
}

}  // namespace zuvant
