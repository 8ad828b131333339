// Site downloads through the external yt-dlp program: its command line, its output lines turned
// into progress reports, and the end of a run turned into its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/control.h"
#include "engine/engine.h"
#include "engine/reader_options.h"
#include "platform/process.h"

namespace zuvant {

// The input of one yt-dlp run.
struct SiteRun {
  std::filesystem::path ytdlp;
  std::string url;
  std::string folder;
  // The job's working folder (inside `folder`): yt-dlp writes everything there, and only the
  // finished file moves out into `folder`.
  std::filesystem::path work;
  std::string name;
  uint64_t connections = 0;
  uint32_t height = 0;  // 0: no limit
  bool audio_only = false;
  std::vector<std::string> languages;
  std::vector<std::string> subtitles;
  std::optional<std::filesystem::path> cookie_file;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> ffmpeg;  // the folder that holds ffmpeg
  CancelFlag cancel;
  // An environment entry ("NAME=value") that names this job's yt-dlp and everything it starts:
  // a run first stops whatever still carries it, so that two runs never write one job's files.
  std::string mark;
  // The engine's children, which yt-dlp joins: their stop at the program's end pauses the run.
  // Never null.
  std::shared_ptr<ChildRegistry> children;
  // What the engine knows of the options that each yt-dlp accepts. Never null.
  std::shared_ptr<SiteReaderCache> reader_options;
  // Where each progress report goes.
  std::function<void(const SiteProgress&)> progress;
};

// What one run has learnt from yt-dlp's output lines so far.
struct SiteLineState {
  SitePhase phase = SitePhase::Video;  // then Audio once the first stream has finished
  std::optional<std::string> file;     // the path of the last file line
};

// Reads one line of yt-dlp's standard output (without its line end): a file line updates
// `state`; a progress line or a joining line gives its report; every other line gives nothing.
std::optional<SiteProgress> read_site_line(SiteLineState& state, std::string_view line,
                                           bool audio_only);

// The environment entry that marks the children of job `id` of the engine with data folder
// `data_dir`: one per job and data folder, the same across restarts.
std::string site_job_mark(const std::filesystem::path& data_dir, uint64_t id);

// The end of a site job when the machine has no yt-dlp. Tools are looked for once, when the
// program starts.
inline constexpr std::string_view kReaderMissingText =
    "The site reader (yt-dlp) is missing. Install yt-dlp (on Debian or Ubuntu: sudo apt install "
    "yt-dlp); Zuvant Downloader finds it when it next starts.";

// The end of a site job that needs FFmpeg (to extract audio, join or embed) when it is missing.
inline constexpr std::string_view kFfmpegMissingText =
    "FFmpeg is missing, and this download needs it. Install FFmpeg (on Debian or Ubuntu: sudo apt "
    "install ffmpeg); Zuvant Downloader finds it when it next starts.";

// The end of a site run whose yt-dlp was ended by a signal from outside the program.
inline constexpr std::string_view kReaderStoppedText =
    "The site reader (yt-dlp) stopped before it finished";

// The sentence of one of yt-dlp's error lines, as the job shows it: without "ERROR: ", without
// the request to report the fault to yt-dlp's makers, and at most 300 characters; FFmpeg's
// absence in the program's own words.
std::string site_error_text(std::string_view line);

// Runs yt-dlp for one site job in its working folder and waits for it: the finished file, moved
// out of the working folder into the job's folder under a free name (never over another file), a
// pause (the cancel flag stopped it, or the program is ending), copy-protected media, or a failure
// with its sentence.
FetchOutcome run_site_download(const SiteRun& run);

// The working folder of the job's runs, which a run of the job (`job` is the run's copy) uses: the
// one that the job's record names while it is still there, else a new folder of its own inside the
// job's folder, made for it alone, recorded with the job and saved at once, so that no crash can
// leave it unknown. The job's folder is made first. Otherwise the end of the run.
std::expected<std::filesystem::path, FetchOutcome> job_work_folder(Engine& engine, const Job& job);

// One site run of a job: takes the job's working folder, writes the job's cookies into a private
// cookie file in the data folder when `use_cookies` is true, runs yt-dlp with progress reported to
// the job, and removes the cookie file however the run ends. Runs on the job's own thread.
FetchOutcome run_site_with_cookies(Engine& engine, const Job& job, const CancelFlag& cancel,
                                   uint64_t connections, const std::filesystem::path& ytdlp,
                                   bool use_cookies);

// Reads a stream (yt-dlp's error output) to its end, or until `stop` (when given) is set: every
// line followed by a line feed. Lines that are not valid UTF-8 get U+FFFD in place of their faulty
// bytes. Closes the descriptor.
std::string read_stderr_lines(int fd, const std::atomic<bool>* stop = nullptr);

}  // namespace zuvant
