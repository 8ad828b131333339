// The work of a started job before its end: a plain file through the segmented HTTP download, or
// a site job through yt-dlp after the probe (engine/probe.h) has checked its stream list for copy
// protection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace zuvant {

// Fetches a started job's file: a plain file through the HTTP download, a site job through
// yt-dlp once its stream list shows no copy protection.
FetchOutcome fetch_job(Engine& engine, const Job& job, const CancelFlag& cancel,
                       uint64_t connections);

// The request headers of a plain-file job: its own headers in order, then one "Cookie" header
// with its cookies ("name=value" joined by "; "). Secure cookies go to https links only.
std::vector<std::pair<std::string, std::string>> plain_file_headers(const Job& job);

// The file a plain-file job is saved to: its folder joined with name and extension ("bin" when
// it has none); nothing when the name would leave the folder or the text names no path.
std::optional<std::filesystem::path> plain_file_target(const Job& job);

// The job's folder joined with `file_name`; nothing when the name would leave the folder or the
// text names no path. Site jobs, whose names yt-dlp joins to the folder, pass it too.
std::optional<std::filesystem::path> file_in_job_folder(const Job& job, std::string_view file_name);

// Whether the job's link is a YouTube link (host without "www.", "m." and "music." repeated at
// its start is youtube.com or youtu.be).
bool is_youtube_link(std::string_view url);

}  // namespace zuvant
