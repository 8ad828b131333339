// The copy-protection probe of a site job's HLS playlists and DASH manifests: fetching the job's
// stream lists, whether an answer is a stream list at all, a stream list's body read into text
// within a size limit, and the decision whether the list marks the stream as locked.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/fetch.h"
#include "net/http_client.h"
#include "util/url.h"

namespace zuvant {

// The largest stream list that is checked: 4 MiB.
inline constexpr size_t kStreamListLimit = 4194304;

// The most first bytes of an answer that are looked at to tell a stream list from anything else.
inline constexpr size_t kStreamListHeadLimit = 4096;

// True when an answer's Content-Type names an HLS playlist or a DASH manifest.
bool is_stream_list_type(std::string_view content_type);

// Whether a body that begins with `head` is an HLS playlist or a DASH manifest: after a byte-order
// mark and white space it begins with "#EXTM3U", or with the element "<MPD" (an XML declaration
// and comments may come first). Nothing while `head` is too short to tell.
std::optional<bool> starts_as_stream_list(std::string_view head);

// One piece of an answer's body as the HTTP client hands it over: bytes, or the client's error
// text.
using BodyPiece = std::expected<std::string, std::string>;

// Collects a stream list's body piece by piece, for clients that push what they receive.
class StreamListReader {
 public:
  // Takes the next bytes; false once the list is over the limit (the rest need not be read).
  bool add(std::string_view bytes);
  // A failed piece: its text becomes the result unless the list was already refused.
  void fail(std::string text);
  // The body as text, every ill-formed UTF-8 sequence replaced by U+FFFD; or the error.
  std::expected<std::string, std::string> result() const;

 private:
  std::string buffer_;
  std::optional<std::string> error_;
};

// Reads the body of an answer whose status is not looked at: `next_piece` gives the pieces in the
// order received and nothing at the end. Stops at the first failed piece (its text is the result)
// or as soon as more than kStreamListLimit bytes came.
std::expected<std::string, std::string> fetch_stream_list(
    const std::function<std::optional<BodyPiece>()>& next_piece);

// True when the stream list marks the stream as locked with copy protection: key lines of an HLS
// playlist, or the protection elements of a DASH manifest.
bool is_protected_manifest(std::string_view text);

// The first line from `next` on that is neither empty nor begins with "#"; `next` moves past it.
std::optional<std::string_view> skip_comment_lines(std::span<const std::string_view> lines,
                                                   size_t& next);

// A playlist line resolved against the job's link: white space around it is dropped, a relative
// line is taken relative to `base`, an absolute one replaces it.
std::optional<Url> resolve_variant_url(const Url& base, std::string_view line);

// The probe of a site job before yt-dlp runs: its link, when that is an HLS playlist or a DASH
// manifest by its name or by the answer, and, for a master playlist, its first variant. Nothing
// when neither shows copy protection (the job is yt-dlp's), else the end of the job: protected
// media, a failure of a link named as a stream list, or a pause that came meanwhile.
std::optional<FetchOutcome> probe_streams(HttpClient& client, const Job& job,
                                          const CancelFlag& cancel);

}  // namespace zuvant
