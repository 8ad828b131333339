// How a started job's file is fetched and how the fetch ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/job.h"
#include "engine/job_runs.h"

namespace zuvant {

struct Engine;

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

}  // namespace zuvant
