#include "engine/sites.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/http_download.h"
#include "engine/job_end.h"
#include "engine/settings.h"
#include "net/http_session.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/process.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/url.h"

namespace zuvant {

namespace {

constexpr size_t kReadBuffer = 8192;
// How often a silent yt-dlp is checked for a pause.
constexpr int kPollMillis = 100;
// How long yt-dlp and its ffmpeg get to end after SIGTERM before they are killed.
constexpr std::chrono::seconds kStopGrace{3};
// A name taken between the free-name look-up and the move sends the file to the next free one.
constexpr int kMoveTries = 10;

// Language and subtitle codes reach yt-dlp's format selector and its list of subtitle
// languages, where brackets, slashes, commas and the like have meanings of their own.
bool is_plain_code(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> plain_codes(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& c : codes) {
    if (is_plain_code(c)) out.push_back(c);
  }
  return out;
}

// yt-dlp reads the output template twice: "%" starts a field, and before that shell variables
// ("$NAME", "${NAME}") are expanded. A "%" is written "%%"; a "$" is followed by a field that
// is always empty, so that no variable name can follow it.
std::string output_template(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  std::string out;
  for (char c : path) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$%(zuvant_empty|)s";
    } else {
      out += c;
    }
  }
  return out + ".%(ext)s";
}

std::string format_selector(const SiteRun& run, const std::vector<std::string>& languages) {
  if (run.audio_only) return "ba/b";
  const std::string h =
      run.height == 0 ? std::string() : "[height<=" + std::to_string(run.height) + "]";
  if (languages.empty()) return "bv*" + h + "+ba/b" + h + "/bv*+ba/b";
  std::string audio;
  for (const auto& lang : languages) {
    if (!audio.empty()) audio += '+';
    audio += "ba[language^=" + lang + "]";
  }
  return "bv*" + h + "+" + audio + "/bv*" + h + "+ba/b" + h + "/bv*+ba/b";
}

std::vector<std::string> command_line(const SiteRun& run, const SiteReaderOptions& options) {
  const auto languages = plain_codes(run.languages);
  const auto subtitles = plain_codes(run.subtitles);
  std::vector<std::string> a = {"--ignore-config"};
  if (options.no_plugin_dirs) a.push_back("--no-plugin-dirs");
  a.insert(a.end(), {"--newline", "--no-playlist", "--no-mtime", "--no-colors", "--continue"});
  a.insert(a.end(), {"-N", std::to_string(clamp_parts(run.connections))});
  a.insert(a.end(), {"--progress-template", "download:ZUVANT%(progress)j"});
  a.insert(a.end(), {"--print", "after_move:ZUVANTFILE%(filepath)s"});
  // "--print" makes yt-dlp quiet, which would hide the progress lines and the joining lines.
  a.push_back("--progress");
  if (options.no_quiet) a.push_back("--no-quiet");
  a.insert(a.end(), {"-f", format_selector(run, languages)});
  // Everything that yt-dlp writes goes to the job's working folder: its pieces, and so what it
  // continues from ("--continue"), are the job's own.
  a.insert(a.end(), {"-o", output_template(run.work.string(), run.name)});
  if (run.audio_only) {
    a.insert(a.end(), {"-x", "--audio-format", "mp3", "--audio-quality", "0"});
  } else {
    a.insert(a.end(), {"--merge-output-format", languages.size() >= 2 ? "mkv" : "mp4"});
  }
  if (languages.size() >= 2) a.push_back("--audio-multistreams");
  if (!subtitles.empty()) {
    std::string list;
    for (const auto& s : subtitles) list += (list.empty() ? "" : ",") + s;
    a.insert(a.end(), {"--write-subs", "--embed-subs", "--sub-langs", list});
  }
  if (run.ffmpeg) a.insert(a.end(), {"--ffmpeg-location", run.ffmpeg->string()});
  if (run.cookie_file) a.insert(a.end(), {"--cookies", run.cookie_file->string()});
  // A header that could not be sent as it is (a line break in it) is left out: yt-dlp refuses
  // the whole run for it.
  for (const auto& [name, value] : run.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    a.insert(a.end(), {"--add-header", name + ":" + value});
  }
  // Whatever the link holds, it is never read as an option.
  a.insert(a.end(), {"--", run.url});
  return a;
}

uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

struct ProgressFields {
  std::optional<std::string> status;
  double downloaded_bytes = 0, total_bytes = 0, total_bytes_estimate = 0, speed = 0, eta = 0,
         fragment_index = 0, fragment_count = 0;
};

// One JSON value with nothing but white space around it. Keys that are not numbers count as 0;
// a value that is not an object gives 0 everywhere.
std::optional<ProgressFields> parse_progress(std::string_view text) {
  json::Reader r(text);
  ProgressFields f;
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind != json::Kind::Object) {
    if (!r.skip()) return std::nullopt;
  } else {
    if (!r.begin_object()) return std::nullopt;
    static const std::map<std::string_view, double ProgressFields::*> kNumbers = {
        {"downloaded_bytes", &ProgressFields::downloaded_bytes},
        {"total_bytes", &ProgressFields::total_bytes},
        {"total_bytes_estimate", &ProgressFields::total_bytes_estimate},
        {"speed", &ProgressFields::speed},
        {"eta", &ProgressFields::eta},
        {"fragment_index", &ProgressFields::fragment_index},
        {"fragment_count", &ProgressFields::fragment_count},
    };
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::nullopt;
      if (!*key) break;
      auto value_kind = r.peek();
      if (!value_kind) return std::nullopt;
      const auto number = kNumbers.find(**key);
      // A repeated key counts with its last value, as in a parsed JSON object.
      if (number != kNumbers.end()) {
        if (*value_kind == json::Kind::Number) {
          auto v = json::read_f64(r);
          if (!v) return std::nullopt;
          f.*(number->second) = *v;
          continue;
        }
        f.*(number->second) = 0;
      } else if (**key == "status") {
        if (*value_kind == json::Kind::String) {
          auto s = r.string();
          if (!s) return std::nullopt;
          f.status = std::move(*s);
          continue;
        }
        f.status.reset();
      }
      if (!r.skip()) return std::nullopt;
    }
  }
  if (!r.finish()) return std::nullopt;
  return f;
}

void handle_line(const SiteRun& run, SiteLineState& state, std::string_view line) {
  if (auto p = read_site_line(state, line, run.audio_only); p && run.progress) run.progress(*p);
}

// True when a message of yt-dlp says that it found no FFmpeg, or no ffprobe, which comes with it:
// "ffmpeg not found. Please install or provide the path using --ffmpeg-location", "ffprobe and
// ffmpeg not found. ...", "... merging of multiple formats but ffmpeg is not installed", "m3u8
// download detected but ffmpeg could not be found".
bool names_missing_ffmpeg(std::string_view message) {
  const std::string lower = ascii_lower(message);
  for (std::string_view words : {"ffmpeg not found", "ffprobe not found", "ffmpeg is not installed",
                                 "ffmpeg could not be found"}) {
    if (lower.find(words) != std::string::npos) return true;
  }
  return false;
}

// What an ended run of yt-dlp gave, from how it ended, its file line and its error output.
FetchOutcome outcome(const SiteRun& run, int exit_code, bool signalled, const SiteLineState& state,
                     std::string_view err) {
  // A run cut short by the end of the program is paused, not failed: its files stay for the next
  // start.
  if ((run.cancel && run.cancel->load()) || run.children->stopping()) return FetchOutcome::paused();
  if (exit_code == 0) {
    if (state.file) {
      if (auto p = path_from_text(*state.file)) return FetchOutcome::finished(std::move(*p));
    }
    return FetchOutcome::failed("The video was downloaded but its file was not found");
  }
  if (ascii_lower(err).find("drm") != std::string::npos) {
    return FetchOutcome::protected_media(std::string(kProtectedText));
  }
  for (const std::string_view line : text_lines(err)) {
    if (line.find("ERROR") != std::string_view::npos) {
      return FetchOutcome::failed(site_error_text(line));
    }
  }
  // Killed from outside (the program's own stops are pauses, above): no message of its own.
  if (signalled) return FetchOutcome::failed(std::string(kReaderStoppedText));
  return FetchOutcome::failed("The site did not send the video");
}

}  // namespace

std::string site_error_text(std::string_view line) {
  std::string message;
  for (size_t i = 0; i < line.size();) {
    if (line.substr(i).starts_with("ERROR: ")) {
      i += 7;
    } else {
      message += line[i++];
    }
  }
  if (names_missing_ffmpeg(message)) return std::string(kFfmpegMissingText);
  // yt-dlp ends messages of faults it did not expect with a request to report them to its makers
  // ("; please report this issue on https://github.com/..."): the sentence before it says what
  // went wrong.
  if (const size_t report = ascii_lower(message).find("please report this issue");
      report != std::string::npos) {
    std::string_view before = std::string_view(message).substr(0, report);
    while (!before.empty() && (before.back() == ' ' || before.back() == ';')) {
      before.remove_suffix(1);
    }
    if (!before.empty()) message.resize(before.size());
  }
  // At most 300 characters (the text is valid UTF-8 here).
  size_t cut = 0;
  for (int count = 0; cut < message.size() && count < 300; ++count) decode_utf8(message, cut);
  message.resize(cut);
  return message;
}

std::string read_stderr_lines(int fd, const std::atomic<bool>* stop) {
  UniqueFd owned(fd);
  std::string text;
  LineSplitter lines;
  char buf[kReadBuffer];
  // A line that is not valid UTF-8 gets U+FFFD in place of its faulty bytes.
  const auto append = [&](std::string_view line) {
    text += lossy_utf8(line);
    text += '\n';
    return true;
  };
  while (!(stop && stop->load())) {
    // Waits in short steps when it can be stopped, so that a stop is seen within moments.
    if (stop) {
      const int ready = wait_readable(fd, 100);
      if (ready < 0) break;
      if (ready == 0) continue;
    }
    const ssize_t n = read_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<size_t>(n)), append);
  }
  if (auto last = lines.rest()) append(*last);
  return text;
}

std::optional<SiteProgress> read_site_line(SiteLineState& state, std::string_view line,
                                           bool audio_only) {
  if (line.size() >= 10 && line.starts_with("ZUVANTFILE")) {
    state.file = std::string(trim_unicode_space(line.substr(10)));
    return std::nullopt;
  }
  if (line.size() >= 6 && line.starts_with("ZUVANT")) {
    const auto f = parse_progress(line.substr(6));
    if (!f) return std::nullopt;
    if (f->status == "finished" && !audio_only) state.phase = SitePhase::Audio;
    SiteProgress p;
    p.phase = state.phase;
    p.done = to_u64(f->downloaded_bytes);
    p.total = to_u64(f->total_bytes > 0 ? f->total_bytes : f->total_bytes_estimate);
    p.speed = f->speed;
    p.eta = f->eta;
    p.fragment_index = to_u64(f->fragment_index);
    p.fragment_count = to_u64(f->fragment_count);
    return p;
  }
  if (line.find("[Merger]") != std::string_view::npos ||
      line.find("[ExtractAudio]") != std::string_view::npos ||
      line.find("[EmbedSubtitle]") != std::string_view::npos) {
    return SiteProgress{SitePhase::Joining, 0, 0, 0.0, 0.0, 0, 0};
  }
  return std::nullopt;
}

std::string site_job_mark(const std::filesystem::path& data_dir, uint64_t id) {
  const auto absolute = absolute_path(data_dir);
  return "ZUVANT_JOB=" + std::to_string(id) + ":" + path_text(absolute ? *absolute : data_dir);
}

namespace {

// Makes the job's folder and stops whatever an earlier run of the job left running (a yt-dlp of a
// program that was killed, above all), so that two runs never write one job's files; then removes
// what such a run left half converted in the working folder. Nothing when the way is clear, else
// the end of the run.
std::optional<FetchOutcome> clear_the_way(const SiteRun& run) {
  const auto folder = path_from_text(run.folder);
  if (!folder) {
    return FetchOutcome::failed("Could not make the folder: " + SystemError{EINVAL}.text());
  }
  if (auto made = make_dirs(*folder); !made) {
    return FetchOutcome::failed("Could not make the folder: " + made.error().text());
  }
  if (!is_plain_folder(run.work)) {
    return FetchOutcome::failed("Could not make the folder: " + SystemError{ENOENT}.text());
  }
  if (!stop_marked_processes(run.mark, kStopGrace)) {
    return FetchOutcome::failed("An earlier run of this download could not be stopped");
  }
  // The conversion to mp3 writes its result in place, so one that a stopped run left behind is
  // cut off, and yt-dlp would take it for the finished file: this run converts again. The working
  // folder is the job's alone, so the file can only be a piece of the job's own runs.
  if (run.audio_only) {
    if (const auto output = path_from_text(run.name + ".mp3")) {
      const auto path = run.work / *output;
      if (is_plain_file(path)) remove_file(path);
    }
  }
  return std::nullopt;
}

// The finished file moves out of the working folder into the job's folder, under its own name or,
// when another file has taken that meanwhile, the next free "name (k)": never over a file. yt-dlp
// must name a file of the working folder; any other is none of this job's.
FetchOutcome move_out(const SiteRun& run, const std::filesystem::path& file) {
  const auto folder = path_from_text(run.folder);
  if (!folder || !file.has_filename() ||
      !same_path(path_text(file.parent_path()), path_text(run.work))) {
    return FetchOutcome::failed("The site reader gave a file that this download did not write");
  }
  const auto source = run.work / file.filename();
  if (!is_plain_file(source)) {
    return FetchOutcome::failed("The video was downloaded but its file was not found");
  }
  const auto target = *folder / file.filename();
  SystemError error{EEXIST};
  for (int i = 0; i < kMoveTries; ++i) {
    const auto final_path = free_file_name(target);
    auto moved = rename_no_replace(source, final_path);
    if (moved) return FetchOutcome::finished(final_path);
    error = moved.error();
    if (error.code != EEXIST) break;
  }
  return FetchOutcome::failed("Could not finish the file: " + error.text());
}

// Starts yt-dlp with the run's command line, marked as the job's, its output on pipes.
std::expected<ChildProcess, FetchOutcome> start_reader(const SiteRun& run) {
  const SiteReaderOptions options = run.reader_options->options(run.ytdlp, run.children);
  auto child = ChildProcess::start(run.children, run.ytdlp, command_line(run, options),
                                   ChildProcess::Output::Pipe, run.mark);
  if (child) return std::move(*child);
  // The program is ending: the run is kept for the next start, not failed.
  if (run.children->stopping()) return std::unexpected(FetchOutcome::paused());
  return std::unexpected(
      FetchOutcome::failed("Could not start the site reader (yt-dlp): " + child.error().text()));
}

// Stops yt-dlp, and what it started, once the job is paused.
class PauseStop {
 public:
  PauseStop(const SiteRun& run, ChildProcess& child) : run_(run), child_(child) {}

  // True once the job is paused; the first call that sees the pause stops yt-dlp.
  bool paused() {
    if (stopped_) return true;
    if (!run_.cancel || !run_.cancel->load()) return false;
    child_.stop_group(kStopGrace);
    stopped_ = true;
    return true;
  }
  bool stopped() const { return stopped_; }

 private:
  const SiteRun& run_;
  ChildProcess& child_;
  bool stopped_ = false;
};

// yt-dlp's error output, read to its end on a thread of its own while the standard output is
// read. Should the run end early (an exception), yt-dlp is stopped so that the reader can end,
// and the reader is waited for.
class ErrorOutput {
 public:
  ErrorOutput(ChildProcess& child, UniqueFd fd) : child_(child) {
    thread_ = std::thread(
        [text = text_, stop = stop_, fd = fd.get()] { *text = read_stderr_lines(fd, stop.get()); });
    fd.release();  // the thread owns it now
  }
  ErrorOutput(const ErrorOutput&) = delete;
  ErrorOutput& operator=(const ErrorOutput&) = delete;
  ~ErrorOutput() {
    if (!thread_.joinable()) return;
    child_.stop_group(kStopGrace);
    thread_.join();
  }

  // The whole text, once yt-dlp has ended.
  std::string take() {
    thread_.join();
    return std::move(*text_);
  }
  // Stops the reader, whatever still holds yt-dlp's error output open, and waits for it.
  void stop_reading() {
    stop_->store(true);
    thread_.join();
  }

 private:
  ChildProcess& child_;
  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Reads yt-dlp's standard output line by line into what the run learns and the progress reports,
// until it ends or the job is paused. A pause is also noticed while yt-dlp prints nothing (as
// during a merge), by waking up every so often.
SiteLineState read_output(const SiteRun& run, UniqueFd out, PauseStop& pause) {
  SiteLineState state;
  LineSplitter lines;
  const auto on_line = [&](std::string_view line) {
    if (pause.paused()) return false;
    // A line that is not valid UTF-8 gets U+FFFD in place of its faulty bytes.
    handle_line(run, state, lossy_utf8(line));
    return true;
  };
  char buf[kReadBuffer];
  while (!pause.paused()) {
    const int ready = wait_readable(out.get(), kPollMillis);
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = read_some(out.get(), buf, sizeof buf);
    if (n <= 0) {
      if (auto last = lines.rest(); last && !pause.stopped()) on_line(*last);
      break;
    }
    lines.feed(std::string_view(buf, static_cast<size_t>(n)), on_line);
  }
  return state;
}

// Waits for yt-dlp to end, which may come well after it closed its output; a pause stops it
// there too. Its exit code, or the system's error.
std::expected<int, SystemError> wait_for_exit(ChildProcess& child, PauseStop& pause) {
  while (!child.has_exited()) {
    if (pause.paused()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return child.wait();
}

}  // namespace

FetchOutcome run_site_download(const SiteRun& run) {
  if (auto end = clear_the_way(run)) return std::move(*end);
  auto child = start_reader(run);
  if (!child) return std::move(child.error());
  ErrorOutput errors(*child, child->take_stderr());
  PauseStop pause(run, *child);
  const SiteLineState state = read_output(run, child->take_stdout(), pause);
  const auto code = wait_for_exit(*child, pause);
  if (!code) {
    errors.stop_reading();
    return FetchOutcome::failed(code.error().text());
  }
  FetchOutcome end = outcome(run, *code, child->end_signal().has_value(), state, errors.take());
  if (end.end != FetchEnd::Finished) return end;
  return move_out(run, end.file);
}

namespace {

// Columns of a cookie line lose their tabs and line breaks, which would break the line apart.
std::string cookie_column(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::string cookie_domain(const Cookie& c) {
  if (c.host_only) {
    std::string_view d = c.domain;
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    return std::string(d);
  }
  return c.domain.starts_with('.') ? c.domain : "." + c.domain;
}

// The cookie file's text; secure cookies only go with an https link.
std::string cookie_file_text(const std::vector<Cookie>& cookies, bool https, size_t& count) {
  std::string text = "# Netscape HTTP Cookie File\n";
  count = 0;
  for (const Cookie& c : cookies) {
    if (c.secure && !https) continue;
    ++count;
    text += cookie_column(cookie_domain(c));
    text += c.host_only ? "\tFALSE\t" : "\tTRUE\t";
    text += cookie_column(c.path);
    text += c.secure ? "\tTRUE\t" : "\tFALSE\t";
    text += std::to_string(to_u64(c.expires));
    text += '\t';
    text += cookie_column(c.name);
    text += '\t';
    text += cookie_column(c.value);
    text += '\n';
  }
  return text;
}

// Removes the cookie file when the run ends, however it ends.
struct CookieFileGuard {
  std::optional<std::filesystem::path> path;
  ~CookieFileGuard() {
    if (path) remove_file(*path);
  }
};

}  // namespace

std::expected<std::filesystem::path, FetchOutcome> job_work_folder(Engine& engine, const Job& job) {
  const auto folder = path_from_text(job.folder);
  if (!folder || folder->empty()) {
    return std::unexpected(
        FetchOutcome::failed("Could not make the folder: " + SystemError{EINVAL}.text()));
  }
  if (auto made = make_dirs(*folder); !made) {
    return std::unexpected(
        FetchOutcome::failed("Could not make the folder: " + made.error().text()));
  }
  // The job as it stands, while it is still this run's: the first of two runs may have made the
  // folder. A job that was removed, or started again, is no longer this run's to work on.
  const auto this_runs = [&](std::vector<Job>& jobs) -> Job* {
    const auto it =
        std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == job.id; });
    return it != jobs.end() && it->run == job.run ? &*it : nullptr;
  };
  std::string recorded;
  {
    auto jobs = engine.jobs.lock();
    const Job* j = this_runs(*jobs);
    if (!j) return std::unexpected(FetchOutcome::paused());
    recorded = j->work_folder;
  }
  if (is_work_folder_name(recorded) && is_plain_folder(*folder / recorded)) {
    return *folder / recorded;
  }
  const auto made = make_unique_folder(*folder, kWorkFolderPrefix);
  if (!made) {
    return std::unexpected(
        FetchOutcome::failed("Could not make the folder: " + made.error().text()));
  }
  bool kept = false;
  {
    auto jobs = engine.jobs.lock();
    if (Job* j = this_runs(*jobs)) {
      j->work_folder = *made;
      kept = true;
    }
  }
  if (!kept) {
    remove_folder_tree(*folder, *made);
    return std::unexpected(FetchOutcome::paused());
  }
  // On the disk before yt-dlp writes into the folder: a folder is only ever removed by its record.
  save_jobs(engine);
  (void)flush_saves(engine);
  return *folder / *made;
}

FetchOutcome run_site_with_cookies(Engine& engine, const Job& job, const CancelFlag& cancel,
                                   uint64_t connections, const std::filesystem::path& ytdlp,
                                   bool use_cookies) {
  auto work = job_work_folder(engine, job);
  if (!work) return std::move(work.error());
  CookieFileGuard cookie_file;
  if (use_cookies && !job.cookies.empty()) {
    const auto url = parse_url(job.url);
    const bool https = url && url->scheme() == "https";
    size_t count = 0;
    const std::string text = cookie_file_text(job.cookies, https, count);
    const auto path = engine.data_dir / ("cookies-" + std::to_string(job.id) + ".txt");
    if (count > 0 && write_new_private_file(path, text)) cookie_file.path = path;
  }

  SiteRun run;
  run.ytdlp = ytdlp;
  run.url = job.url;
  run.folder = job.folder;
  run.work = std::move(*work);
  run.name = job.name;
  run.connections = connections;
  run.height = job.height;
  run.audio_only = job.kind == "audio";
  run.languages = job.languages;
  run.subtitles = job.subtitles;
  run.cookie_file = cookie_file.path;
  run.headers = job.headers;
  run.ffmpeg = engine.ffmpeg;
  run.cancel = cancel;
  run.mark = site_job_mark(engine.data_dir, job.id);
  run.children = engine.children;
  run.reader_options = engine.reader_options;
  run.progress = [&engine, id = job.id, connections](const SiteProgress& p) {
    set_site_progress(engine, id, connections, p);
  };
  try {
    return run_site_download(run);
  } catch (const std::exception& e) {
    // A failure of the run itself (no thread or memory to be had) fails this job, not the program.
    return FetchOutcome::failed(e.what());
  }
}

}  // namespace zuvant
