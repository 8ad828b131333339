#include "engine/probe.h"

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

}  // namespace zuvant
