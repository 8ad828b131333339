#include "engine/control.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "engine/job_end.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace zuvant {

namespace {

Job* find_job(std::vector<Job>& jobs, uint64_t id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

uint64_t per_job_connections(uint64_t setting) {
  return setting == 0 ? 1 : std::min<uint64_t>(setting, 32);
}

// Writes the outcome of a fetch into the job when the job still belongs to run `run`; no save,
// no scheduling.
void apply_outcome(Engine& engine, uint64_t id, uint64_t run, const CancelFlag& cancel,
                   const FetchOutcome& outcome);

// The next run of the job no longer waits for this one.
void end_run(Engine& engine, uint64_t id, uint64_t run, std::promise<void>& ended) {
  ended.set_value();
  auto ends = engine.run_ends.lock();
  if (auto it = ends->find(id); it != ends->end() && it->second.run == run) ends->erase(it);
}

// One run of a job on its own thread: wait until the job's previous run has completely ended,
// fetch, then end.
void run_job(std::shared_ptr<Engine> engine, Job job, uint64_t run, CancelFlag cancel,
             uint64_t connections, std::shared_future<void> previous,
             std::shared_ptr<std::promise<void>> ended) {
  if (previous.valid()) previous.wait();
  FetchOutcome outcome = FetchOutcome::paused();
  if (!cancel->load()) {
    if (engine->fetch_job) {
      try {
        outcome = engine->fetch_job(*engine, job, cancel, connections);
      } catch (...) {
        // A fault of one download ends that run as a failed one; the list and the other
        // downloads go on.
        outcome = FetchOutcome::failed(unexpected_error_text());
        std::fprintf(stderr, "Zuvant Downloader: job %llu: %s\n",
                     static_cast<unsigned long long>(job.id), outcome.message.c_str());
      }
    } else {
      outcome = FetchOutcome::failed("Downloads are not available in this build.");
    }
  }
  // However the end goes, the next run of the job must not wait for this one forever.
  struct RunEnder {
    Engine& engine;
    uint64_t id, run;
    std::promise<void>& ended;
    ~RunEnder() { end_run(engine, id, run, ended); }
  } ender{*engine, job.id, run, *ended};
  finish_run(*engine, job, run, cancel, outcome);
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

namespace {

void set_cancel_flag(Engine& engine, uint64_t id) {
  auto flags = engine.cancel_flags.lock();
  if (auto it = flags->find(id); it != flags->end()) it->second->store(true);
}

}  // namespace

void pause_job(Engine& engine, uint64_t id) {
  set_cancel_flag(engine, id);
  bool paused = false;
  {
    auto jobs = engine.jobs.lock();
    if (Job* j = find_job(*jobs, id); j && j->state < JobState::Paused) {
      j->state = JobState::Paused;
      j->speed = 0.0;
      paused = true;
    }
  }
  // The scheduler may have put the job's flag in the map after the first look: look again once
  // the job shows as paused. Together with the scheduler's own look at the state after it puts
  // the flag, a pause always reaches the run, whichever comes first.
  if (paused) set_cancel_flag(engine, id);
  engine.changed = true;
  save_jobs(engine);
}

void resume_job(Engine& engine, uint64_t id) {
  {
    auto jobs = engine.jobs.lock();
    if (Job* j = find_job(*jobs, id);
        j && (j->state == JobState::Paused || j->state == JobState::Failed)) {
      j->state = JobState::Waiting;
      j->error.clear();
    }
  }
  engine.changed = true;
  start_waiting_jobs(engine);
}

void remove_job(Engine& engine, uint64_t id) {
  pause_job(engine, id);
  std::erase_if(*engine.jobs.lock(), [&](const Job& j) { return j.id == id; });
  engine.changed = true;
  save_jobs(engine);
}

void start_waiting_jobs(Engine& engine) {
  // A run whose thread cannot start ends at once as a failed one, and its place goes to the next
  // waiting job. Each round that has such a failure turns a waiting job into a failed one, so
  // the rounds end.
  for (bool start_failed = true; start_failed;) {
    start_failed = false;
    const uint64_t at_once = engine.settings.lock()->at_once;
    std::vector<Job> taken;
    {
      auto jobs = engine.jobs.lock();
      const uint64_t running =
          static_cast<uint64_t>(std::count_if(jobs->begin(), jobs->end(), [](const Job& j) {
            return j.state == JobState::Downloading;
          }));
      const uint64_t limit = at_once == 0 ? 1 : at_once;
      uint64_t free = running >= limit ? 0 : limit - running;
      for (Job& j : *jobs) {
        if (free == 0) break;
        if (j.state != JobState::Waiting) continue;
        j.state = JobState::Downloading;
        j.error.clear();
        j.run = engine.next_run.fetch_add(1);
        taken.push_back(j);
        --free;
      }
    }
    for (Job& job : taken) {
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      (*engine.cancel_flags.lock())[job.id] = cancel;
      const uint64_t connections = per_job_connections(engine.settings.lock()->connections);
      {
        // A pause that came between marking the job and putting its flag in the map found no
        // flag to set; it must still stop this run.
        auto jobs = engine.jobs.lock();
        const Job* j = find_job(*jobs, job.id);
        if (!j || j->run != job.run || j->state != JobState::Downloading) cancel->store(true);
      }
      auto ended = std::make_shared<std::promise<void>>();
      Engine::RunEnd before;
      {
        auto ends = engine.run_ends.lock();
        auto& slot = (*ends)[job.id];
        before = slot;
        slot = Engine::RunEnd{job.run, ended->get_future().share()};
      }
      std::shared_future<void> previous = before.ended;
      const uint64_t id = job.id;
      const uint64_t run = job.run;
      auto started = engine.tasks.spawn(
          "job " + std::to_string(id), [engine = engine.shared_from_this(), job = std::move(job),
                                        run, cancel, connections, previous, ended]() mutable {
            run_job(std::move(engine), std::move(job), run, std::move(cancel), connections,
                    std::move(previous), std::move(ended));
          });
      if (!started) {
        apply_outcome(engine, id, run, cancel,
                      FetchOutcome::failed("Could not start the download: " +
                                           started.error().text()));
        ended->set_value();
        {
          // A later run waits for the run before this one, which may still be ending.
          auto ends = engine.run_ends.lock();
          if (auto it = ends->find(id); it != ends->end() && it->second.run == run) {
            if (before.ended.valid()) {
              it->second = before;
            } else {
              ends->erase(it);
            }
          }
        }
        start_failed = true;
      }
    }
    engine.changed = true;
    if (start_failed) save_jobs(engine);
  }
}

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
  engine.changed = true;
}

void set_site_progress(Engine& engine, uint64_t id, uint64_t connections, SiteProgress p) {
  {
    auto jobs = engine.jobs.lock();
    if (Job* j = find_job(*jobs, id)) {
      j->phase = p.phase;
      if (p.phase == "joining") {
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
  engine.changed = true;
}

namespace {

void apply_outcome(Engine& engine, uint64_t id, uint64_t run, const CancelFlag& cancel,
                   const FetchOutcome& outcome) {
  {
    // Only this run's own flag is removed: a newer run of the job may already have put its own.
    auto flags = engine.cancel_flags.lock();
    if (auto it = flags->find(id); it != flags->end() && it->second == cancel) flags->erase(it);
  }
  auto jobs = engine.jobs.lock();
  Job* j = find_job(*jobs, id);
  if (!j || j->run != run) return;
  j->speed = 0.0;
  j->connections = 0;
  switch (outcome.end) {
    case FetchEnd::Paused:
      if (j->state == JobState::Downloading) j->state = JobState::Paused;
      break;
    case FetchEnd::Protected:
      j->state = JobState::Protected;
      j->error = outcome.message;
      break;
    case FetchEnd::Failed:
      j->state = JobState::Failed;
      j->error = outcome.message;
      remove_leftovers(*j);
      break;
    case FetchEnd::Finished:
      write_download_mark(*j, outcome.file);
      j->state = JobState::Done;
      j->saved = path_text(outcome.file);
      j->finished = unix_now();
      j->parts = full_part_bar();
      if (j->total == 0) j->total = zuvant::file_size(outcome.file).value_or(0);
      j->done = j->total;
      break;
  }
}

}  // namespace

void finish_run(Engine& engine, const Job& job, uint64_t run, const CancelFlag& cancel,
                const FetchOutcome& outcome) {
  apply_outcome(engine, job.id, run, cancel, outcome);
  engine.changed = true;
  save_jobs(engine);
  start_waiting_jobs(engine);
}

}  // namespace zuvant
