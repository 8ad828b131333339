// The plain-file download: a one-byte probe, then either a ranged download by up to 32 range
// workers into a pre-sized partial file with a resume record, or one plain stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/control.h"
#include "engine/engine.h"
#include "engine/range_worker.h"
#include "net/http_client.h"
#include "net/http_error.h"

namespace zuvant {

// The request of one plain-file download.
struct HttpRun {
  std::string url;
  std::filesystem::path target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  uint64_t parts = 0;  // parts at once, taken within 1 to kMaxParts
};

// Where the progress reports of a plain-file download go.
using HttpProgressSink = std::function<void(HttpProgress)>;

// The path of the finished file, or why there is none: an error of kind Cancelled when `cancel`
// stopped the download.
using DownloadResult = std::expected<std::filesystem::path, HttpError>;

// Fetches `run.url` to a free name next to `run.target` and returns that path. Reports progress
// to `progress`, from the calling thread.
DownloadResult download_http(const HttpRun& run, HttpClient& client, const CancelFlag& cancel,
                             const HttpProgressSink& progress, const HttpTimings& timings = {});

// The target with ".zuvant-part" appended: the file that receives the bytes.
std::filesystem::path part_path(const std::filesystem::path& target);
// The target with ".zuvant-state" appended: the resume record of a ranged download.
std::filesystem::path state_path(const std::filesystem::path& target);

// The target when no entry has its name, else the first free "stem (i).ext" for i from 2 to
// 9999 in the same folder, else the target.
std::filesystem::path free_file_name(const std::filesystem::path& target);

// The total size that a probe's Content-Range names: the text after its last "/" as a decimal
// number with an optional "+"; none when the value holds bytes outside visible ASCII and tab.
std::optional<uint64_t> total_from_content_range(std::string_view value);

// Chunk size for a file of `total` bytes in `parts` parts: total / (parts × 8), kept within
// 1 MiB to 8 MiB.
uint64_t chunk_size(uint64_t total, uint64_t parts);

// The cells of the part bar from each chunk's received bytes.
std::vector<float> part_bar(std::span<const uint64_t> received, uint64_t chunk, uint64_t total);

// The speed shown for a ranged download: the plain rate of each tick during the first second,
// then smoothed.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SpeedMeter(Clock::time_point start) : start_(start), last_tick_(start) {}
  double tick(uint64_t bytes_done, Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::time_point last_tick_;
  uint64_t last_total_ = 0;
  double speed_ = 0.0;
};

}  // namespace zuvant
