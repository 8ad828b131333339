// The engine's shared state, the user's settings and the two saved files.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job.h"
#include "engine/job_runs.h"
#include "net/http_client.h"
#include "platform/error.h"
#include "platform/tasks.h"
#include "util/guarded.h"

namespace zuvant {

struct Settings {
  std::string folder;
  uint64_t connections = 16;  // parts per file
  uint64_t at_once = 3;       // downloads at the same time
};

struct Engine;

// One saved file, written by many threads: each text is numbered under the lock of what it shows
// and written outside that lock; a text never replaces a newer one.
class SavedFile {
 public:
  // The number of the next text; taken while holding the lock of what the text shows.
  uint64_t next_order() { return numbered_.fetch_add(1) + 1; }
  // Writes `text` to `path` unless a text with a higher number has been written (which is no
  // error). A failed write leaves the file as it was and counts as not written, so the next save
  // tries again. The first failure after a good write (or the first of all) is reported on
  // stderr; the failures that follow it are not, until a write succeeds again.
  [[nodiscard]] std::expected<void, SystemError> write(const std::filesystem::path& path,
                                                       uint64_t order, std::string_view text);

 private:
  std::atomic<uint64_t> numbered_{0};
  std::mutex mutex_;
  uint64_t written_ = 0;
  bool failing_ = false;
};

// The text of one save of a file and its place in the order of saves.
struct SavedText {
  uint64_t order = 0;
  std::string text;
};

// How a fetch ended.
enum class FetchEnd { Finished, Paused, Failed, Protected };

// The end of a fetch: the finished file, a pause, or a failure or copy-protected media with the
// sentence that the job shows.
struct FetchOutcome {
  FetchEnd end = FetchEnd::Failed;
  std::filesystem::path file;  // the finished file
  std::string message;         // why it failed, or what protects the media

  static FetchOutcome finished(std::filesystem::path file) {
    return {FetchEnd::Finished, std::move(file), {}};
  }
  static FetchOutcome paused() { return {FetchEnd::Paused, {}, {}}; }
  static FetchOutcome failed(std::string message) {
    return {FetchEnd::Failed, {}, std::move(message)};
  }
  static FetchOutcome protected_media(std::string message) {
    return {FetchEnd::Protected, {}, std::move(message)};
  }

  bool operator==(const FetchOutcome&) const = default;
};

// The sentence of media locked with copy protection.
inline constexpr std::string_view kProtectedText =
    "Protected: this video is locked with copy protection, so it can't be saved";

// Fetches one started job's file; runs on the job's own thread.
using JobFetcher = std::function<FetchOutcome(Engine& engine, const Job& job,
                                              const CancelFlag& cancel, uint64_t connections)>;

// The one shared state of the download engine. Each guarded field has its own mutex, and no
// code path holds two of them at once.
struct Engine : std::enable_shared_from_this<Engine> {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> ytdlp;   // the yt-dlp program
  std::optional<std::filesystem::path> ffmpeg;  // the folder that holds ffmpeg
  std::shared_ptr<HttpClient> client;

  Guarded<std::vector<Job>> jobs;
  Guarded<Settings> settings;
  // The runs of the jobs, each with its stop request.
  JobRuns runs;

  // Writers of "downloads.json" and "settings.json".
  SavedFile jobs_file;
  SavedFile settings_file;

  std::atomic<uint64_t> next_id{1};
  // A hint that the list differs from what the page last saw; set after the jobs lock is released.
  std::atomic<bool> changed{true};
  // The jobs whose progress figures changed since the tick last looked: a progress report names
  // its job here instead of setting `changed`, so that while only figures move the tick compares
  // those jobs alone with what the page saw, not the whole list.
  Guarded<std::vector<uint64_t>> progressed;

  // How a started job fetches its file.
  JobFetcher fetch_job;
  // The threads of running jobs.
  TaskTracker tasks;
};

inline constexpr std::string_view kJobsFile = "downloads.json";
inline constexpr std::string_view kSettingsFile = "settings.json";

// The record's name in reader errors.
inline constexpr std::string_view expecting_settings = "Settings";

json::Result<Settings> read_settings(json::Reader& r);
void write_settings(json::Writer& w, const Settings& s);

// The pretty forms of the two saved files, without a final line break.
std::string jobs_file_text(std::span<const Job> jobs);
std::string settings_file_text(const Settings& s);

// Writes both files. Failures are silent to the user; the next save tries again.
void save_jobs(Engine& engine);
// The two steps of saving the list, so that the disk is never written under the jobs lock: its
// text, made and numbered under the lock; then the write, outside it, which leaves a newer text
// in place.
SavedText jobs_saved_text(Engine& engine);
[[nodiscard]] std::expected<void, SystemError> write_jobs_text(Engine& engine,
                                                               const SavedText& saved);

// A full copy of the job list, in list order, headers and cookies included.
std::vector<Job> snapshot_jobs(Engine& engine);

// The largest job id that the page holds exactly: its numbers are doubles.
inline constexpr uint64_t kMaxJobId = (uint64_t{1} << 53) - 1;

// The job list in the text of "downloads.json": any fault gives nothing. A repeated id, or one
// above kMaxJobId, is replaced by a fresh one: the next above the largest, or the lowest free one
// when the largest is kMaxJobId. Jobs that were downloading come back paused with speed 0.
std::optional<std::vector<Job>> parse_jobs_file(std::string_view text);
std::optional<Settings> parse_settings_file(std::string_view text);

// What set-up loads from the data folder. A file that exists but cannot be used is kept beside
// itself as "<name>.broken" before the defaults take over, so the next save does not destroy it.
std::vector<Job> load_jobs(const std::filesystem::path& data_dir);
Settings load_settings(const std::filesystem::path& data_dir, const Settings& defaults);

// The largest id plus 1, or 1 for an empty list.
uint64_t next_job_id(std::span<const Job> jobs);

// The id of a new job, taken under the jobs lock: the engine's next id while that is at most
// kMaxJobId, else the lowest id that no job of the list holds.
uint64_t take_job_id(Engine& engine, std::span<const Job> jobs);

}  // namespace zuvant
