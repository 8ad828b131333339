#include "engine/job_task.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <utility>

#include "engine/control.h"
#include "engine/http_download.h"
#include "engine/probe.h"
#include "engine/sites.h"
#include "net/http_session.h"
#include "platform/fs.h"
#include "util/text.h"

namespace zuvant {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(20);

// Requests `url` for the probe and reads its answer as a stream list: its text; nothing when it
// is no stream list; or the end of the job (a failure, or a pause when the pause came meanwhile).
// `named` says that the address is known to be a stream list (its path ends in .m3u8 or .mpd, or
// a master list named it): the answer is then read whatever it is, and a failure ends the job.
// Any other address is a stream list only when the answer's content type or first bytes say so;
// until they do, nothing ends the job: a failed request or any other answer (a page) is left to
// yt-dlp, and no more of it is read than it takes to tell.
std::expected<std::optional<std::string>, FetchOutcome> fetch_probe(
    Engine& engine, const std::string& url, const Job& job, const CancelFlag& cancel, bool named) {
  HttpSession session(*engine.client);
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

// The probe of a site job: its link, when that is an HLS playlist or a DASH manifest by its name
// or by the answer, and, for a master playlist, its first variant. Nothing when neither shows
// copy protection, else the end of the job.
std::optional<FetchOutcome> probe_streams(Engine& engine, const Job& job,
                                          const CancelFlag& cancel) {
  const std::string before_query = ascii_lower(job.url.substr(0, job.url.find('?')));
  const bool named = before_query.ends_with(".m3u8") || before_query.ends_with(".mpd");
  auto list = fetch_probe(engine, job.url, job, cancel, named);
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
  auto variant_list = fetch_probe(engine, variant->href(), job, cancel, true);
  if (!variant_list) return std::move(variant_list.error());
  if (*variant_list && is_protected_manifest(**variant_list)) {
    return FetchOutcome::protected_media(std::string(kProtectedText));
  }
  return std::nullopt;
}

FetchOutcome fetch_site(Engine& engine, const Job& job, const CancelFlag& cancel,
                        uint64_t connections) {
  if (!engine.ytdlp) return FetchOutcome::failed(std::string(kReaderMissingText));
  // yt-dlp writes to the job's folder joined with its name: a name must not lead elsewhere.
  if (!file_in_job_folder(job, job.name + ".%(ext)s")) {
    return FetchOutcome::failed("The file name was not allowed");
  }
  if (auto end = probe_streams(engine, job, cancel)) return std::move(*end);
  // Extracting the audio always takes FFmpeg; without it yt-dlp would fetch the whole stream
  // first and fail only then.
  if (job.kind == "audio" && !engine.ffmpeg) {
    return FetchOutcome::failed(std::string(kFfmpegMissingText));
  }
  if (is_youtube_link(job.url) && !job.cookies.empty()) {
    // Such sites often serve more without the browser's cookies; they are tried second, after a
    // first run that did not finish, unless the job was paused.
    auto first = run_site_with_cookies(engine, job, cancel, connections, *engine.ytdlp, false);
    if (first.end == FetchEnd::Finished || cancel->load()) return first;
  }
  return run_site_with_cookies(engine, job, cancel, connections, *engine.ytdlp, true);
}

}  // namespace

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

std::vector<std::pair<std::string, std::string>> plain_file_headers(const Job& job) {
  HeaderList headers = job.headers;
  const bool https = job.url.starts_with("https://");
  std::string cookie;
  for (const Cookie& c : job.cookies) {
    if (c.secure && !https) continue;
    if (!cookie.empty()) cookie += "; ";
    cookie += c.name + "=" + c.value;
  }
  if (!cookie.empty()) headers.emplace_back("Cookie", std::move(cookie));
  return headers;
}

std::optional<std::filesystem::path> plain_file_target(const Job& job) {
  return file_in_job_folder(job, job.name + "." + (job.ext.empty() ? "bin" : job.ext));
}

std::optional<std::filesystem::path> file_in_job_folder(const Job& job,
                                                        std::string_view file_name) {
  const auto folder = path_from_text(job.folder);
  const auto file = path_from_text(file_name);
  if (!folder || !file) return std::nullopt;
  const auto target = *folder / *file;
  if (!target.has_parent_path() || !same_path(target.parent_path().native(), job.folder)) {
    return std::nullopt;
  }
  return target;
}

bool is_youtube_link(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed || !parsed->host()) return false;
  std::string_view host = *parsed->host();
  for (std::string_view prefix : {"www.", "m.", "music."}) {
    while (host.starts_with(prefix)) host.remove_prefix(prefix.size());
  }
  return host == "youtube.com" || host == "youtu.be";
}

FetchOutcome fetch_job(Engine& engine, const Job& job, const CancelFlag& cancel,
                       uint64_t connections) {
  if (job.way() == JobWay::Site) return fetch_site(engine, job, cancel, connections);
  const auto target = plain_file_target(job);
  if (!target) return FetchOutcome::failed("The file name was not allowed");
  const HttpRun run{job.url, *target, plain_file_headers(job), connections};
  auto result = download_http(run, *engine.client, cancel, [&engine, id = job.id](HttpProgress p) {
    update_progress(engine, id, std::move(p));
  });
  if (result) return FetchOutcome::finished(std::move(*result));
  if (result.error().kind == HttpErrorKind::Cancelled) return FetchOutcome::paused();
  return FetchOutcome::failed(std::move(result.error().text));
}

}  // namespace zuvant
