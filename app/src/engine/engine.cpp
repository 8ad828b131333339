#include "engine/engine.h"

#include <array>
#include <cstdio>
#include <unordered_set>

#include "platform/fs.h"

namespace zuvant {

namespace {

const std::array<json::Field<Settings>, 3> kSettingsFields = {{
    {"folder", true, json::read_into<&Settings::folder, json::read_text>},
    {"connections", true, json::read_into<&Settings::connections, json::read_u64>},
    {"at_once", true, json::read_into<&Settings::at_once, json::read_u64>},
}};

// Loads one saved file; a file that is there but unusable is kept as "<name>.broken".
template <class T, class Parse>
std::optional<T> load_file(const std::filesystem::path& data_dir, std::string_view name,
                           Parse parse) {
  const auto path = data_dir / name;
  auto text = read_file(path);
  if (!text) {
    if (file_exists(path)) keep_broken(path);
    return std::nullopt;
  }
  auto value = parse(*text);
  if (!value) keep_broken(path);
  return value;
}

// The lowest id from 1 up that no job of the list holds: one of 1 to the list's length + 1.
uint64_t lowest_free_id(std::span<const Job> jobs) {
  std::vector<bool> held(jobs.size() + 2, false);
  for (const auto& j : jobs) {
    if (j.id < held.size()) held[j.id] = true;
  }
  uint64_t id = 1;
  while (held[id]) ++id;
  return id;
}

}  // namespace

json::Result<Settings> read_settings(json::Reader& r) {
  return json::read_record(r, kExpectingSettings, kSettingsFields);
}

void write_settings(json::Writer& w, const Settings& s) {
  w.begin_object();
  w.key("folder");
  w.string(s.folder);
  w.key("connections");
  w.uint(s.connections);
  w.key("at_once");
  w.uint(s.at_once);
  w.end_object();
}

std::string jobs_file_text(std::span<const Job> jobs) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_array();
  for (const auto& j : jobs) write_job(w, j, true);
  w.end_array();
  return out;
}

std::string settings_file_text(const Settings& s) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  write_settings(w, s);
  return out;
}

std::expected<void, SystemError> SavedFile::write(const std::filesystem::path& path, uint64_t order,
                                                  std::string_view text) {
  std::lock_guard lock(mutex_);
  if (order <= written_) return {};
  auto written = write_file_atomic(path, text);
  if (written) {
    written_ = order;
    failing_ = false;
  } else if (!failing_) {
    failing_ = true;
    std::fprintf(stderr, "Zuvant Downloader: could not save %s: %s\n", path_text(path).c_str(),
                 written.error().text().c_str());
  }
  return written;
}

SavedText jobs_saved_text(Engine& engine) {
  auto jobs = engine.jobs.lock();
  return SavedText{engine.jobs_file.next_order(), jobs_file_text(*jobs)};
}

std::expected<void, SystemError> write_jobs_text(Engine& engine, const SavedText& saved) {
  return engine.jobs_file.write(engine.data_dir / kJobsFile, saved.order, saved.text);
}

void save_jobs(Engine& engine) {
  // Progress reports, commands and the tick wait for the jobs lock: it is held only while the
  // text is made, never through the write to the disk.
  const auto jobs_written = write_jobs_text(engine, jobs_saved_text(engine));
  SavedText settings;
  {
    auto s = engine.settings.lock();
    settings = SavedText{engine.settings_file.next_order(), settings_file_text(*s)};
  }
  const auto settings_written =
      engine.settings_file.write(engine.data_dir / kSettingsFile, settings.order, settings.text);
  // A failed save leaves the files as they were until the next save, which tries again (the jobs
  // and settings in memory are what counts meanwhile); the file reported it on stderr.
  (void)jobs_written;
  (void)settings_written;
}

std::vector<Job> snapshot_jobs(Engine& engine) {
  auto jobs = engine.jobs.lock();
  return *jobs;
}

std::optional<std::vector<Job>> parse_jobs_file(std::string_view text) {
  json::Reader r(text);
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::Array) return std::nullopt;
  if (!r.begin_array()) return std::nullopt;
  std::vector<Job> jobs;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::nullopt;
    if (!*more) break;
    auto job = read_job(r);
    if (!job) return std::nullopt;
    jobs.push_back(std::move(*job));
  }
  if (!r.finish()) return std::nullopt;
  // Each job is found by its id, which the page must hold exactly: a repeated id (the second job
  // of it would never be reached) or one above kMaxJobId gets a fresh one.
  uint64_t largest = 0;
  std::vector<size_t> renumbered;
  std::unordered_set<uint64_t> seen;
  seen.reserve(jobs.size());
  for (size_t k = 0; k < jobs.size(); ++k) {
    if (jobs[k].id <= kMaxJobId && seen.insert(jobs[k].id).second) {
      largest = std::max(largest, jobs[k].id);
    } else {
      renumbered.push_back(k);
    }
  }
  for (const size_t k : renumbered) {
    jobs[k].id = largest < kMaxJobId ? ++largest : lowest_free_id(jobs);
  }
  for (auto& j : jobs) {
    if (j.state == JobState::Downloading) {
      j.state = JobState::Paused;
      j.speed = 0.0;
    }
  }
  return jobs;
}

std::optional<Settings> parse_settings_file(std::string_view text) {
  auto s = json::read_whole<Settings>(text, read_settings);
  if (!s) return std::nullopt;
  return *s;
}

std::vector<Job> load_jobs(const std::filesystem::path& data_dir) {
  auto jobs = load_file<std::vector<Job>>(data_dir, kJobsFile, parse_jobs_file);
  return jobs ? std::move(*jobs) : std::vector<Job>{};
}

Settings load_settings(const std::filesystem::path& data_dir, const Settings& defaults) {
  auto s = load_file<Settings>(data_dir, kSettingsFile, parse_settings_file);
  return s ? std::move(*s) : defaults;
}

uint64_t next_job_id(std::span<const Job> jobs) {
  uint64_t largest = 0;
  for (const auto& j : jobs) largest = std::max(largest, j.id);
  return largest + 1;
}

uint64_t take_job_id(Engine& engine, std::span<const Job> jobs) {
  // Every id from the counter up is free while the counter stays within kMaxJobId. Past it, the
  // counter hands out nothing more: each new job takes the lowest free id instead.
  const uint64_t id = engine.next_id.fetch_add(1);
  return id <= kMaxJobId ? id : lowest_free_id(jobs);
}

}  // namespace zuvant
