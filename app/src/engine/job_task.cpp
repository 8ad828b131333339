#include "engine/job_task.h"

#include <algorithm>
#include <chrono>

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

// Fetches one stream list and judges it: nothing when it shows no protection, else the end of
// the job (a pause when the pause came meanwhile).
std::optional<FetchOutcome> probe_stream_list(Engine& engine, const std::string& url,
                                              const Job& job, const CancelFlag& cancel,
                                              std::string* list) {
  HttpSession session(*engine.client);
  HttpRequest request;
  request.url = url;
  request.headers = make_request_headers(job.headers);
  request.accept_gzip = true;
  request.total_limit = kProbeLimit;
  if (auto sent = session.send(request, cancel.get()); !sent) {
    if (cancel->load()) return FetchOutcome::paused();
    return FetchOutcome::failed("Could not reach the stream: " + sent.error().text);
  }
  auto text = fetch_stream_list([&]() -> std::optional<BodyPiece> {
    auto piece = session.next_piece();
    if (!piece) return BodyPiece(std::unexpected(std::move(piece.error().text)));
    if (!*piece) return std::nullopt;
    return BodyPiece(std::string(**piece));
  });
  if (!text) {
    if (cancel->load()) return FetchOutcome::paused();
    return FetchOutcome::failed(std::move(text.error()));
  }
  if (is_protected_manifest(*text)) {
    return FetchOutcome::protected_media(std::string(kProtectedText));
  }
  if (list) *list = std::move(*text);
  return std::nullopt;
}

// The probe of a site job whose link is an HLS playlist or a DASH manifest: the list itself and,
// for a master playlist, its first variant.
std::optional<FetchOutcome> probe_streams(Engine& engine, const Job& job,
                                          const CancelFlag& cancel) {
  const std::string before_query = ascii_lower(job.url.substr(0, job.url.find('?')));
  if (!before_query.ends_with(".m3u8") && !before_query.ends_with(".mpd")) return std::nullopt;
  std::string list;
  if (auto end = probe_stream_list(engine, job.url, job, cancel, &list)) return end;
  if (list.find("#EXT-X-STREAM-INF") == std::string::npos) return std::nullopt;
  const auto lines = text_lines(list);
  size_t next = 0;
  const auto line = skip_comment_lines(lines, next);
  const auto base = parse_url(job.url);
  if (!line || !base) return std::nullopt;
  const auto variant = resolve_variant_url(*base, *line);
  if (!variant) return std::nullopt;
  return probe_stream_list(engine, variant->href(), job, cancel, nullptr);
}

// A finished site run's file, unless this job's runs cannot have written it: a file that another
// job of the list has saved, or one last written before the job was added (yt-dlp runs with
// "--no-mtime", so its files carry the time they were written), is refused.
FetchOutcome own_site_file(Engine& engine, const Job& job, FetchOutcome outcome) {
  if (outcome.end != FetchEnd::Finished) return outcome;
  const auto times = entry_times(outcome.file);
  if (!times) return FetchOutcome::failed("The video was downloaded but its file was not found");
  const auto added = std::chrono::system_clock::time_point(std::chrono::seconds(job.added));
  const std::string file = path_text(outcome.file);
  // The files that other jobs saved under this file's name, in whatever spelling of its folder;
  // what they are on the disk is looked up outside the jobs lock.
  const auto file_name = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  std::vector<std::string> saved = {file};
  {
    auto jobs = engine.jobs.lock();
    for (const Job& other : *jobs) {
      if (other.id != job.id && !other.saved.empty() && file_name(other.saved) == file_name(file)) {
        saved.push_back(other.saved);
      }
    }
  }
  FolderKeys keys;
  keys.learn(saved);
  const bool anothers = std::any_of(saved.begin() + 1, saved.end(), [&](const std::string& other) {
    return *keys.find(other) == *keys.find(file);
  });
  if (anothers || times->modified < added) {
    return FetchOutcome::failed("The site reader gave a file that this download did not write");
  }
  return outcome;
}

FetchOutcome fetch_site(Engine& engine, const Job& job, const CancelFlag& cancel,
                        uint64_t connections) {
  if (!engine.ytdlp) {
    return FetchOutcome::failed(
        "The site reader (yt-dlp) is missing. Reinstall Zuvant Downloader.");
  }
  // yt-dlp writes to the job's folder joined with its name: a name must not lead elsewhere.
  if (!file_in_job_folder(job, job.name + ".%(ext)s")) {
    return FetchOutcome::failed("The file name was not allowed");
  }
  if (auto end = probe_streams(engine, job, cancel)) return std::move(*end);
  if (is_youtube_link(job.url) && !job.cookies.empty()) {
    // Such sites often serve more without the browser's cookies; they are tried second, after a
    // first run that did not finish, unless the job was paused.
    auto first = run_site_with_cookies(engine, job, cancel, connections, *engine.ytdlp, false);
    if (first.end == FetchEnd::Finished || cancel->load()) {
      return own_site_file(engine, job, std::move(first));
    }
  }
  return own_site_file(
      engine, job, run_site_with_cookies(engine, job, cancel, connections, *engine.ytdlp, true));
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
  auto headers = job.headers;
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
