// The engine's shared state: its saves of both files, and its job list's file, "downloads.json".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fetch.h"
#include "engine/job.h"
#include "engine/job_runs.h"
#include "engine/reader_options.h"
#include "engine/save_writer.h"
#include "engine/saved_file.h"
#include "engine/settings.h"
#include "net/http_client.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "util/guarded.h"

namespace zuvant {

struct Engine;

// Writes both saved files at once, on the calling thread: the writer's one save.
void write_saved_files(Engine& engine);

// The one shared state of the download engine. Each guarded field has its own mutex, and no
// code path holds two of them at once.
struct Engine : std::enable_shared_from_this<Engine> {
  // An engine lives only in a shared_ptr: each started job's thread holds a share of it.
  static std::shared_ptr<Engine> make() { return std::shared_ptr<Engine>(new Engine); }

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
  // The one writer of both saved files; what it still has to write is written before the engine
  // goes.
  SaveWriter saves{[this] { write_saved_files(*this); }};
  // The threads of running jobs.
  TaskTracker tasks;
  // The child processes of the jobs (yt-dlp and what it starts), stopped all at the program's end.
  std::shared_ptr<ChildRegistry> children = std::make_shared<ChildRegistry>();
  // The options that each yt-dlp accepts, asked once.
  std::shared_ptr<SiteReaderCache> reader_options = std::make_shared<SiteReaderCache>();

 private:
  Engine() = default;
};

inline constexpr std::string_view kJobsFile = "downloads.json";

// The pretty form of "downloads.json", without a final line break.
std::string jobs_file_text(std::span<const Job> jobs);

// Asks the engine's writer to write both files as they are now, and returns at once: the files
// are on the disk within about kSaveSpacing. Failures are silent to the user; the next save tries
// again.
void save_jobs(Engine& engine);
// Writes every save asked for so far at once and waits until it is on the disk (before the
// program ends, or a restart); false when `limit` passed first.
bool flush_saves(Engine& engine, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The two steps of saving the list, so that the disk is never written under the jobs lock: its
// text, of a copy of the list taken and numbered under the lock; then the write, outside it, which
// leaves a newer text in place.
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

// The job list that set-up loads from the data folder, or none. A file that exists but cannot be
// used is kept beside itself as "downloads.json.broken" first, so the next save does not destroy
// it.
std::vector<Job> load_jobs(const std::filesystem::path& data_dir);

// The largest id plus 1, or 1 for an empty list.
uint64_t next_job_id(std::span<const Job> jobs);

// The id of a new job, taken under the jobs lock: the engine's next id while that is at most
// kMaxJobId, else the lowest id that no job of the list holds.
uint64_t take_job_id(Engine& engine, std::span<const Job> jobs);

}  // namespace zuvant
