#include "engine/engine.h"

#include <unordered_set>

namespace zuvant {

namespace {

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

std::string jobs_file_text(std::span<const Job> jobs) {
  std::string out;
  // Room for the whole text at once (a job takes about 750 bytes): a long list's text grown step
  // by step would leave each outgrown copy in the allocator, kept by the process. Room that is
  // not written costs no memory.
  out.reserve(128 + jobs.size() * 1024);
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_array();
  for (const auto& j : jobs) write_job(w, j, true);
  w.end_array();
  return out;
}

SavedText jobs_saved_text(Engine& engine) {
  // Under the lock only a copy is taken, with its number: the text of a long list takes far longer
  // to make (about 150 ms for 100,000 jobs), and commands, progress reports and the tick would
  // wait for it. The jobs' headers and cookies are shared, not copied.
  std::vector<Job> copy;
  uint64_t order = 0;
  {
    auto jobs = engine.jobs.lock();
    copy = *jobs;
    order = engine.jobs_file.next_order();
  }
  return SavedText{order, jobs_file_text(copy)};
}

std::expected<void, SystemError> write_jobs_text(Engine& engine, const SavedText& saved) {
  return engine.jobs_file.write(engine.data_dir / kJobsFile, saved.order, saved.text);
}

void save_jobs(Engine& engine) {
  engine.saves.request();
}

bool flush_saves(Engine& engine, std::chrono::milliseconds limit) {
  return engine.saves.flush(limit);
}

void write_saved_files(Engine& engine) {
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

std::vector<Job> load_jobs(const std::filesystem::path& data_dir) {
  auto jobs = load_saved_file<std::vector<Job>>(data_dir, kJobsFile, parse_jobs_file);
  return jobs ? std::move(*jobs) : std::vector<Job>{};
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
