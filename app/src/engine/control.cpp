#include "engine/control.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/job_end.h"
#include "engine/settings.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "util/text.h"

namespace zuvant {

namespace {

Job* find_job(std::vector<Job>& jobs, uint64_t id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

// The job of the run, while it is still that run's: not removed, not started again since.
Job* job_of_run(std::vector<Job>& jobs, const JobRun& run) {
  Job* j = find_job(jobs, run.job);
  return j && j->run == run.number ? j : nullptr;
}

// A job that the scheduler has taken: its copy for the fetch, its run, its connections.
struct StartedJob {
  Job job;
  JobRun run;
  uint64_t connections = 0;
};

// What the end of a run found on the disk.
struct EndOnDisk {
  std::optional<uint64_t> file_size;  // the finished file's size, when the job has no total
  bool work_folder_gone = false;      // the job's working folder is removed
};

// The files of a run's end. A run that ended for good (done, failed, protected) removes the job's
// working folder: the pieces of its runs, known by the job's record, and nothing else in its
// folder. A paused one keeps it for the next run. A finished file gets its mark. Done outside the
// jobs lock, so that a slow folder keeps no progress report or command waiting.
EndOnDisk touch_files(const Job& job, const FetchOutcome& outcome) {
  EndOnDisk found;
  if (outcome.end != FetchEnd::Paused) found.work_folder_gone = remove_work_folder(job);
  if (outcome.end == FetchEnd::Finished) {
    write_download_mark(job, outcome.file);
    if (job.total == 0) found.file_size = zuvant::file_size(outcome.file).value_or(0);
  }
  return found;
}

void write_outcome(Job& j, const FetchOutcome& outcome, const EndOnDisk& found) {
  j.speed = 0.0;
  j.connections = 0;
  if (found.work_folder_gone) j.work_folder.clear();
  switch (outcome.end) {
    case FetchEnd::Paused:
      if (j.state == JobState::Downloading) j.state = JobState::Paused;
      break;
    case FetchEnd::Protected:
      j.state = JobState::Protected;
      j.error = outcome.message;
      break;
    case FetchEnd::Failed:
      j.state = JobState::Failed;
      j.error = outcome.message;
      break;
    case FetchEnd::Finished:
      j.state = JobState::Done;
      j.saved = path_text(outcome.file);
      j.finished = unix_now();
      j.parts = full_part_bar();
      if (j.total == 0) j.total = found.file_size.value_or(0);
      j.done = j.total;
      break;
  }
}

// The end of a run: the job, while it is still this run's, takes the outcome. Its files are
// touched in between, outside the jobs lock; a job that was removed or started again meanwhile
// is left alone. No save, no scheduling.
void end_run(Engine& engine, const JobRun& run, const FetchOutcome& outcome) {
  std::optional<Job> job;
  {
    auto jobs = engine.jobs.lock();
    if (const Job* j = job_of_run(*jobs, run)) job = *j;
  }
  if (!job) return;
  const EndOnDisk found = touch_files(*job, outcome);
  auto jobs = engine.jobs.lock();
  if (Job* j = job_of_run(*jobs, run)) write_outcome(*j, outcome, found);
}

// The end of a run, then the save and the next waiting jobs.
void finish_run(Engine& engine, const JobRun& run, const FetchOutcome& outcome) {
  end_run(engine, run, outcome);
  engine.changed = true;
  save_jobs(engine);
  start_waiting_jobs(engine);
}

FetchOutcome fetch(Engine& engine, const StartedJob& started) {
  if (started.run.cancel->load()) return FetchOutcome::paused();
  if (!engine.fetch_job) return FetchOutcome::failed("Downloads are not available in this build.");
  try {
    return engine.fetch_job(engine, started.job, started.run.cancel, started.connections);
  } catch (...) {
    // A fault of one download ends that run as a failed one; the list and the other downloads
    // go on.
    auto failed = FetchOutcome::failed(unexpected_error_text());
    std::fprintf(stderr, "Zuvant Downloader: job %llu: %s\n",
                 static_cast<unsigned long long>(started.job.id), failed.message.c_str());
    return failed;
  }
}

// One run of a job on its own thread: wait until the job's earlier runs have ended, fetch, end.
void run_job(std::shared_ptr<Engine> engine, const StartedJob& started) {
  // However the run goes, the later runs of the job must not wait for it forever.
  struct Ender {
    JobRuns& runs;
    const JobRun& run;
    ~Ender() { runs.end(run); }
  } ender{engine->runs, started.run};
  engine->runs.wait_for_earlier(started.run);
  finish_run(*engine, started.run, fetch(*engine, started));
}

// Whether two folder texts name one folder: by what they are on the disk when both were
// resolved, else (a job that came into the list meanwhile) by their components.
bool same_folder(const FolderKeys& keys, const std::string& a, const std::string& b) {
  const std::string* key_a = keys.find(a);
  const std::string* key_b = keys.find(b);
  if (key_a && key_b) return *key_a == *key_b;
  return same_path(a, b);
}

// Whether another unfinished job of the list saves to the job's file name in its folder.
bool name_held_by_another(const std::vector<Job>& jobs, const Job& job, const FolderKeys& keys) {
  // Of two unfinished jobs of one name (a list saved before names were held for good can have
  // them), the one earlier in the list holds it; a running one holds it wherever it stands.
  bool before = true;
  for (const Job& other : jobs) {
    if (other.id == job.id) {
      before = false;
      continue;
    }
    if (!ascii_iequal(other.name, job.name) || !same_folder(keys, other.folder, job.folder)) {
      continue;
    }
    if (other.state == JobState::Downloading) return true;
    if (before && other.state != JobState::Done && other.state != JobState::Protected) return true;
  }
  return false;
}

// What one look of the scheduler at the list gave.
struct Taken {
  std::vector<StartedJob> started;
  bool refused = false;  // a waiting job failed without a run
};

// The waiting jobs that the scheduler starts now, in list order up to the limit. Each run exists,
// with its stop request, before its job shows as downloading, so a pause that finds the job
// downloading always finds the run to stop; a job that stopped waiting meanwhile, or for which
// there is no room any more, is not taken, and its run ends unused. A job whose file name another
// job holds (a running one, or an unfinished one before it in the list) fails without a run: two
// runs never write one file.
Taken take_waiting_jobs(Engine& engine) {
  const uint64_t at_once = engine.settings.lock()->at_once;
  const uint64_t limit = at_once == 0 ? 1 : at_once;
  const auto running = [](const std::vector<Job>& jobs) {
    return static_cast<uint64_t>(std::count_if(
        jobs.begin(), jobs.end(), [](const Job& j) { return j.state == JobState::Downloading; }));
  };
  std::vector<uint64_t> waiting;
  // The folders of the jobs that share a name with a job to start: what they are on the disk is
  // looked up outside the jobs lock, so that a slow folder keeps nothing waiting.
  std::vector<std::string> folders;
  {
    auto jobs = engine.jobs.lock();
    const uint64_t busy = running(*jobs);
    std::vector<std::string_view> names;
    for (const Job& j : *jobs) {
      if (busy + waiting.size() >= limit) break;
      if (j.state == JobState::Waiting) {
        waiting.push_back(j.id);
        names.push_back(j.name);
      }
    }
    for (const Job& j : *jobs) {
      if (std::any_of(names.begin(), names.end(),
                      [&](std::string_view name) { return ascii_iequal(j.name, name); })) {
        folders.push_back(j.folder);
      }
    }
  }
  if (waiting.empty()) return {};
  FolderKeys keys;
  keys.learn(folders);
  std::vector<JobRun> runs;
  for (uint64_t id : waiting) runs.push_back(engine.runs.start(id));
  const uint64_t connections = clamp_parts(engine.settings.lock()->connections);

  Taken taken;
  std::vector<JobRun> unused;
  {
    auto jobs = engine.jobs.lock();
    uint64_t busy = running(*jobs);
    for (JobRun& run : runs) {
      Job* j = find_job(*jobs, run.job);
      if (!j || j->state != JobState::Waiting || busy >= limit) {
        unused.push_back(std::move(run));
        continue;
      }
      if (name_held_by_another(*jobs, *j, keys)) {
        j->state = JobState::Failed;
        j->error = "Another download in the list is saving to this file name";
        taken.refused = true;
        unused.push_back(std::move(run));
        continue;
      }
      j->state = JobState::Downloading;
      j->error.clear();
      j->run = run.number;
      ++busy;
      taken.started.push_back(StartedJob{*j, std::move(run), connections});
    }
  }
  for (const JobRun& run : unused) engine.runs.end(run);
  return taken;
}

// Starts the job's run on its own thread. A run whose thread cannot start ends at once as a
// failed one; false then.
bool launch(Engine& engine, StartedJob started) {
  const JobRun run = started.run;
  auto spawned = engine.tasks.spawn("job " + std::to_string(run.job),
                                    [engine = engine.shared_from_this(),
                                     started = std::move(started)] { run_job(engine, started); });
  if (spawned) return true;
  end_run(engine, run,
          FetchOutcome::failed("Could not start the download: " + spawned.error().text()));
  engine.runs.end(run);
  return false;
}

}  // namespace

std::string unexpected_error_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "Not enough memory for this download";
  } catch (const std::exception& e) {
    return std::string("The download stopped on an unexpected error: ") + e.what();
  } catch (...) {
    return "The download stopped on an unexpected error";
  }
}

void pause_job(Engine& engine, uint64_t id) {
  pause_jobs(engine, std::span(&id, 1));
}

void resume_job(Engine& engine, uint64_t id) {
  resume_jobs(engine, std::span(&id, 1));
}

void remove_job(Engine& engine, uint64_t id) {
  remove_jobs(engine, std::span(&id, 1));
}

namespace {

// Sets each chosen job that is waiting or downloading to paused, then asks its runs to stop.
void pause_chosen(Engine& engine, const std::unordered_set<uint64_t>& chosen) {
  {
    auto jobs = engine.jobs.lock();
    for (Job& j : *jobs) {
      if (j.state < JobState::Paused && chosen.contains(j.id)) {
        j.state = JobState::Paused;
        j.speed = 0.0;
      }
    }
  }
  // Once a job no longer shows as waiting or downloading, no new run of it is taken, and a run
  // taken before exists already: asking the runs to stop now always reaches them.
  for (const uint64_t id : chosen) engine.runs.stop(id);
  engine.changed = true;
}

}  // namespace

void pause_jobs(Engine& engine, std::span<const uint64_t> ids) {
  pause_chosen(engine, std::unordered_set<uint64_t>(ids.begin(), ids.end()));
  save_jobs(engine);
}

void resume_jobs(Engine& engine, std::span<const uint64_t> ids) {
  const std::unordered_set<uint64_t> chosen(ids.begin(), ids.end());
  {
    auto jobs = engine.jobs.lock();
    for (Job& j : *jobs) {
      if ((j.state == JobState::Paused || j.state == JobState::Failed) && chosen.contains(j.id)) {
        j.state = JobState::Waiting;
        j.error.clear();
      }
    }
  }
  engine.changed = true;
  start_waiting_jobs(engine);
}

void remove_jobs(Engine& engine, std::span<const uint64_t> ids) {
  const std::unordered_set<uint64_t> chosen(ids.begin(), ids.end());
  pause_chosen(engine, chosen);
  std::erase_if(*engine.jobs.lock(), [&](const Job& j) { return chosen.contains(j.id); });
  engine.changed = true;
  save_jobs(engine);
}

void start_waiting_jobs(Engine& engine) {
  // A job that is refused, or whose thread cannot start, fails, and its place goes to the next
  // waiting job. Each round that has such a failure turns a waiting job into a failed one, so the
  // rounds end.
  for (bool failed = true; failed;) {
    Taken taken = take_waiting_jobs(engine);
    failed = taken.refused;
    for (StartedJob& started : taken.started) {
      if (!launch(engine, std::move(started))) failed = true;
    }
    engine.changed = true;
    if (failed) save_jobs(engine);
  }
}

namespace {

// After the jobs lock is released, as `changed` is set.
void note_progress(Engine& engine, uint64_t id) {
  auto progressed = engine.progressed.lock();
  if (std::find(progressed->begin(), progressed->end(), id) == progressed->end()) {
    progressed->push_back(id);
  }
}

}  // namespace

void update_progress(Engine& engine, uint64_t id, HttpProgress p) {
  {
    auto jobs = engine.jobs.lock();
    if (Job* j = find_job(*jobs, id)) {
      j->done = p.done;
      j->total = p.total;
      j->speed = finite_or_zero(p.speed);
      for (float& c : p.parts) c = finite_or_zero(c);
      j->parts = std::move(p.parts);
      j->connections = p.connections;
      j->eta = j->total > j->done && j->speed > 1.0
                   ? static_cast<double>(j->total - j->done) / j->speed
                   : 0.0;
    }
  }
  note_progress(engine, id);
}

std::string_view site_phase_name(SitePhase phase) {
  switch (phase) {
    case SitePhase::Video:
      return "video";
    case SitePhase::Audio:
      return "audio";
    case SitePhase::Joining:
      return "joining";
  }
  return "video";
}

void set_site_progress(Engine& engine, uint64_t id, uint64_t connections, SiteProgress p) {
  {
    auto jobs = engine.jobs.lock();
    if (Job* j = find_job(*jobs, id)) {
      j->phase = site_phase_name(p.phase);
      if (p.phase == SitePhase::Joining) {
        j->speed = 0.0;
      } else {
        j->done = p.done;
        j->total = std::max(p.total, p.done);
        j->speed = finite_or_zero(p.speed);
        j->eta = finite_or_zero(p.eta);
        float f = 0.0f;
        if (p.fragment_count != 0) {
          f = static_cast<float>(p.fragment_index) / static_cast<float>(p.fragment_count);
        } else if (p.total != 0) {
          f = static_cast<float>(p.done) / static_cast<float>(p.total);
        }
        j->parts = bar_from_fraction(f);
        j->connections = p.fragment_count != 0 ? connections : 1;
      }
    }
  }
  note_progress(engine, id);
}

}  // namespace zuvant
