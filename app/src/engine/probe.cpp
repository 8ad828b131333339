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

}  // namespace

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
