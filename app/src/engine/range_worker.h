// Range workers: the threads of a ranged download, each fetching chunk after chunk of the file
// into the partial file over its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "net/http_session.h"
#include "util/guarded.h"

namespace zuvant {

// The waits of a ranged download. Tests shorten them; the program uses these values.
struct HttpTimings {
  // Between progress reports.
  std::chrono::milliseconds tick{250};
  // The resume record is saved once more than this has passed since the last save.
  std::chrono::milliseconds save_every{3000};
  // The wait before retry n is n times this.
  std::chrono::milliseconds retry_step{400};
  // A request (the probe, a range, a single stream) fails when its head has not all come this
  // long after it was sent, or when its body brings fewer than kStallFloorBytes in a span this
  // long.
  std::chrono::milliseconds stall{60000};
};

// Chunk i covers bytes i × chunk to min((i + 1) × chunk, total) − 1.
inline uint64_t chunk_start(uint64_t i, uint64_t chunk) {
  return i * chunk;
}
inline uint64_t chunk_length(uint64_t i, uint64_t chunk, uint64_t total) {
  const uint64_t start = i * chunk;
  return start >= total ? 0 : std::min(chunk, total - start);
}

// The version of the file that a download fetches, as the probe's answer named it: its ETag and
// Last-Modified headers, byte for byte, when there were.
struct FileVersion {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// What the workers of one download and its monitor share.
struct ChunkTable {
  explicit ChunkTable(size_t count) : done(count), received(count) {}

  // Chunks still to fetch; workers take from the front, a paused chunk goes back to the front.
  Guarded<std::deque<uint64_t>> queue;
  // Set once every byte of the chunk is in the partial file.
  std::vector<std::atomic<bool>> done;
  // Bytes of the chunk written by its current (or last) attempt.
  std::vector<std::atomic<uint64_t>> received;
  // The download's final error; the last one stored wins.
  Guarded<std::optional<HttpError>> error;
};

// The input of one worker.
struct PartTask {
  const HttpClient* client = nullptr;
  std::string url;
  RequestHeaders headers;
  std::filesystem::path part_path;
  uint64_t chunk = 0;
  uint64_t total = 0;
  std::shared_ptr<ChunkTable> table;
  CancelFlag cancel;
  // Every range is asked of this version, and an answer of another one is never written.
  FileVersion version;
  // The waits of the retries and the stall limit of each range request.
  HttpTimings timings;
};

// A Content-Range value, as the probe and the range answers read it.
struct ContentRange {
  struct Span {
    uint64_t first = 0;
    uint64_t last = 0;
  };
  // The text after the last "/" (the whole value when it has none) as a decimal number with an
  // optional "+", when every byte of the value is visible ASCII or tab: "500" and
  // "bytes 0-0/+77" name totals, as sites send them to the probe.
  std::optional<uint64_t> total;
  // The range of a single-range answer, in the standard's form only: "bytes first-last/total"
  // (the unit in any case) or ".../*", digits only, first ≤ last < total.
  std::optional<Span> range;
};
ContentRange read_content_range(std::string_view value);

// The body of one worker: claims chunks until the queue is empty, the cancel flag is set or a
// worker has failed for good. Every outcome is left in the task's table.
void download_part(PartTask task);

}  // namespace zuvant
