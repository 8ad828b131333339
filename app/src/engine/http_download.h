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

// Chunk size for a file of `total` bytes in `parts` parts: total / (parts × 8), kept within
// 1 MiB to 8 MiB.
uint64_t chunk_size(uint64_t total, uint64_t parts);

// The cells of the part bar from each chunk's received bytes.
std::vector<float> part_bar(std::span<const uint64_t> received, uint64_t chunk, uint64_t total);

// The speed shown for a ranged download. The rate is taken over whole seconds: servers that hold a
// connection to a rate often send a second's worth at once, and the workers count bytes as they
// write them, in batches, so a rate over one tick swings far above and below the real one. During
// the first second the speed is the plain rate since the start; from then on each second's rate
// is smoothed into it. Only bytes beyond the most that the download has held count: those that a
// chunk fetched again brings back do not, nor those that a resumed download already had.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  SpeedMeter(Clock::time_point start, uint64_t bytes_at_start)
      : sample_start_(start), most_(bytes_at_start) {}
  double tick(uint64_t bytes_done, Clock::time_point now);

 private:
  Clock::time_point sample_start_;
  uint64_t most_ = 0;
  uint64_t sample_bytes_ = 0;
  bool smoothing_ = false;
  double speed_ = 0.0;
};

}  // namespace zuvant
