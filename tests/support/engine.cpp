/*
 * Builds engines and jobs for tests, finds a job in an engine's list under its lock, and gives
 * Google Test readable printouts of fetch outcomes and HTTP errors.
 */
#include "support/engine.h"

#include <algorithm>

namespace zuvant::test {

std::shared_ptr<Engine> make_engine(const std::filesystem::path& data_dir, uint64_t at_once,
                                    uint64_t connections, std::string folder) {
  auto engine = Engine::make();
  engine->data_dir = data_dir;
  *engine->settings.lock() = Settings{std::move(folder), connections, at_once};
  return engine;
}

Job make_job(uint64_t id, JobState state, std::string url) {
  Job j;
  j.id = id;
  j.how = "file";
  j.kind = "file";
  j.url = url.empty() ? "http://127.0.0.1/" + std::to_string(id) : std::move(url);
  j.title = "Job " + std::to_string(id);
  j.name = "job" + std::to_string(id);
  j.state = state;
  // Sixteen part entries, all 0.0.
  j.parts.assign(16, 0.0f);
  j.added = 1;
  return j;
}

std::optional<Job> job_by_id(Engine& engine, uint64_t id) {
  auto jobs = engine.jobs.lock();
  auto it = std::find_if(jobs->begin(), jobs->end(), [&](const Job& j) { return j.id == id; });
  if (it == jobs->end()) return std::nullopt;
  // The job is copied out while the list is locked, so later engine changes do not show in it.
  return *it;
}

}  // namespace zuvant::test

namespace zuvant {

// Declared in the zuvant namespace so Google Test finds these printers by argument-dependent
// lookup.
void PrintTo(const FetchOutcome& outcome, std::ostream* os) {
  switch (outcome.end) {
    case FetchEnd::Finished:
      *os << "finished " << outcome.file;
      return;
    case FetchEnd::Paused:
      *os << "paused";
      return;
    case FetchEnd::Failed:
      *os << "failed \"" << outcome.message << '"';
      return;
    case FetchEnd::Protected:
      *os << "protected \"" << outcome.message << '"';
      return;
  }
}

void PrintTo(const HttpError& error, std::ostream* os) {
  *os << "error of kind " << static_cast<int>(error.kind) << " \"" << error.text << '"';
}

}  // namespace zuvant
