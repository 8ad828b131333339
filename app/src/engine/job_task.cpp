/*
 * Runs a started job's fetch and turns how it ends into a FetchOutcome. fetch_job splits on the
 * job's way. A plain file gets its path from plain_file_target and its headers from
 * plain_file_headers, then download_http reports progress through update_progress. A site job goes
 * to fetch_site, which checks the tools, the file name and the probe before yt-dlp runs, possibly
 * twice. file_in_job_folder keeps the names of both kinds inside the job's folder.
 */
#include "engine/job_task.h"

#include <utility>

#include "engine/control.h"
#include "engine/http_download.h"
#include "engine/probe.h"
#include "engine/sites.h"
#include "platform/fs.h"
#include "util/url.h"

namespace zuvant {

namespace {

FetchOutcome fetch_site(Engine& engine, const Job& job, const CancelFlag& cancel,
                        uint64_t connections) {
  // A missing yt-dlp fails the job before anything is requested.
  if (!engine.ytdlp) return FetchOutcome::failed(std::string(kReaderMissingText));
  // yt-dlp writes to the job's folder joined with its name: a name must not lead elsewhere.
  if (!file_in_job_folder(job, job.name + ".%(ext)s")) {
    return FetchOutcome::failed("The file name was not allowed");
  }
  // The probe returns an outcome only when it ends the job (a pause, a failure, or protected
  // media); nothing lets the download go on.
  if (auto end = probe_streams(*engine.client, job, cancel)) return std::move(*end);
  // Extracting the audio always takes FFmpeg; without it yt-dlp would fetch the whole stream
  // first and fail only then.
  if (job.kind == "audio" && !engine.ffmpeg) {
    return FetchOutcome::failed(std::string(kFfmpegMissingText));
  }
  if (is_youtube_link(job.url) && !job.cookies.empty()) {
    // Such sites often serve more without the browser's cookies; they are tried second, after a
    // first run that did not finish, unless the job was paused.
    auto first = run_site_with_cookies(engine, job, cancel, connections, *engine.ytdlp, false);
    // The cancel flag is checked, rather than the end alone, so that a pause during the first run
    // is not followed by a second run.
    if (first.end == FetchEnd::Finished || cancel->load()) return first;
  }
  return run_site_with_cookies(engine, job, cancel, connections, *engine.ytdlp, true);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> plain_file_headers(const Job& job) {
  HeaderList headers = job.headers;
  const bool https = job.url.starts_with("https://");
  std::string cookie;
  for (const Cookie& c : job.cookies) {
    if (c.secure && !https) continue;
    if (!cookie.empty()) cookie += "; ";
    cookie += c.name + "=" + c.value;
  }
  // No Cookie header is added when no cookie is left, for example when the only cookie is secure
  // and the link is http.
  if (!cookie.empty()) headers.emplace_back("Cookie", std::move(cookie));
  return headers;
}

std::optional<std::filesystem::path> plain_file_target(const Job& job) {
  // The name "clip" with no extension gives "clip.bin".
  return file_in_job_folder(job, job.name + "." + (job.ext.empty() ? "bin" : job.ext));
}

std::optional<std::filesystem::path> file_in_job_folder(const Job& job,
                                                        std::string_view file_name) {
  const auto folder = path_from_text(job.folder);
  const auto file = path_from_text(file_name);
  if (!folder || !file) return std::nullopt;
  const auto target = *folder / *file;
  // The parent is compared with the folder text. With folder "/d", the name "a/b" gives the parent
  // "/d/a", which differs, so the name is refused. A ".." or an absolute name is refused the same
  // way.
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
  // The callback captures only the id, and progress is applied to the engine's job by that id.
  auto result = download_http(run, *engine.client, cancel, [&engine, id = job.id](HttpProgress p) {
    update_progress(engine, id, std::move(p));
  });
  if (result) return FetchOutcome::finished(std::move(*result));
  // A cancelled download becomes a pause; any other error fails the job with its text.
  if (result.error().kind == HttpErrorKind::Cancelled) return FetchOutcome::paused();
  return FetchOutcome::failed(std::move(result.error().text));
}

}  // namespace zuvant
