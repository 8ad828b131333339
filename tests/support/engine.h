// Engines and jobs for tests.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "engine/engine.h"
#include "net/http_error.h"

namespace zuvant::test {

// An engine that saves into `data_dir`, with the given limits and no HTTP client.
std::shared_ptr<Engine> make_engine(const std::filesystem::path& data_dir, uint64_t at_once = 3,
                                    uint64_t connections = 16, std::string folder = "/tmp");

Job make_job(uint64_t id, JobState state = JobState::Waiting, std::string url = "");

// The state of the first job with `id` in the list.
std::optional<Job> job_by_id(Engine& engine, uint64_t id);

}  // namespace zuvant::test

namespace zuvant {

// How a failed check shows the end of a fetch and an HTTP error.
void PrintTo(const FetchOutcome& outcome, std::ostream* os);
void PrintTo(const HttpError& error, std::ostream* os);

}  // namespace zuvant
