// Engines and jobs for tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace zuvant::test {

// An engine that saves into `data_dir`, with the given limits and no HTTP client.
std::shared_ptr<Engine> make_engine(const std::filesystem::path& data_dir, uint64_t at_once = 3,
                                    uint64_t connections = 16, std::string folder = "/tmp");

Job make_job(uint64_t id, JobState state = JobState::Waiting, std::string url = "");

// The state of the first job with `id` in the list.
std::optional<Job> job_by_id(Engine& engine, uint64_t id);

}  // namespace zuvant::test
