#include "engine/http_download.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/resume_record.h"
#include "engine/settings.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "util/text.h"

namespace zuvant {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMinChunk = 1024 * 1024;
constexpr uint64_t kMaxChunk = 8 * 1024 * 1024;
// A name taken between the free-name look-up and the rename sends the file to the next free one.
constexpr int kRenameTries = 10;
// Ranged downloads of one file in one call: the first, and one more from the start should the
// site have replaced the file while the first ran.
constexpr int kRangedRounds = 2;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Moves the finished partial file to a free name next to the target, never over an existing file.
DownloadResult finish_file(const std::filesystem::path& part, const std::filesystem::path& target) {
  SystemError error{EEXIST};
  for (int i = 0; i < kRenameTries; ++i) {
    const auto final_path = free_file_name(target);
    auto moved = rename_no_replace(part, final_path);
    if (moved) return final_path;
    error = moved.error();
    if (error.code != EEXIST) break;
  }
  return http_failure(HttpErrorKind::Disk, "Could not finish the file: " + error.text());
}

// Holds the partial file for this run alone, from before anything touches it until the
// download has ended (the move to the final name included): a second run on the same file, of
// another job or another program, is refused rather than writing into it beside this one.
std::expected<FileLock, HttpError> hold_partial_file(const std::filesystem::path& part) {
  auto lock = FileLock::take(part);
  if (lock) return std::move(*lock);
  if (lock.error().code == EWOULDBLOCK) {
    return http_failure(HttpErrorKind::Disk, "Another download is already writing this file");
  }
  return http_failure(HttpErrorKind::Disk, "Could not create the file: " + lock.error().text());
}

HttpProgress progress(std::vector<float> cells, uint64_t done, uint64_t total, double speed,
                      uint64_t connections) {
  HttpProgress p;
  p.parts = std::move(cells);
  p.done = done;
  p.total = total;
  p.speed = speed;
  p.connections = connections;
  return p;
}

// What the one-byte probe learnt of the file.
struct Probe {
  bool ranged = false;
  uint64_t total = 0;
  FileVersion version;
};

std::optional<std::string> header_bytes(const HttpSession& session, std::string_view name) {
  if (auto v = session.header(name)) return std::string(*v);
  return std::nullopt;
}

// A validator as the resume record keeps it: as text.
std::optional<std::string> record_form(const std::optional<std::string>& validator) {
  if (validator) return lossy_utf8(*validator);
  return std::nullopt;
}

// The range workers of one download. Every worker that started is joined, whatever ends the
// download: should it end early (an exception), the stored error stops the others at their next
// claim.
class Workers {
 public:
  explicit Workers(std::shared_ptr<ChunkTable> table) : table_(std::move(table)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    bool joinable = false;
    for (const auto& w : workers_) joinable = joinable || w.thread.joinable();
    if (!joinable) return;
    {
      auto error = table_->error.lock();
      if (!error->has_value()) {
        *error = HttpError{HttpErrorKind::Internal, "The download stopped on an unexpected error"};
      }
    }
    join();
  }

  // Starts one worker. A thread that cannot start leaves its error in the table, which ends the
  // download once the workers that did start have stopped.
  void start(PartTask task) {
    Worker& w = workers_.emplace_back();
    {
      std::lock_guard lock(running_->mutex);
      ++running_->count;
    }
    try {
      w.thread =
          std::thread([task = std::move(task), ended = w.ended, running = running_]() mutable {
            name_this_thread("range worker");
            download_part(std::move(task));
            ended->store(true);
            std::lock_guard lock(running->mutex);
            if (--running->count == 0) running->all_ended.notify_all();
          });
    } catch (const std::system_error& e) {
      w.ended->store(true);
      {
        std::lock_guard lock(running_->mutex);
        --running_->count;
      }
      *table_->error.lock() =
          HttpError{HttpErrorKind::Internal,
                    "Could not start the download: " + SystemError{e.code().value()}.text()};
    }
  }

  // Waits up to `limit`, less when the last worker ends first.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(running_->mutex);
    running_->all_ended.wait_for(lock, limit, [&] { return running_->count == 0; });
  }

  uint64_t active() const {
    return static_cast<uint64_t>(std::count_if(workers_.begin(), workers_.end(),
                                               [](const Worker& w) { return !w.ended->load(); }));
  }

  void join() {
    for (auto& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  // Lets the monitor's wait between ticks end as soon as the last worker has ended.
  struct Running {
    std::mutex mutex;
    std::condition_variable all_ended;
    uint64_t count = 0;
  };

  std::shared_ptr<ChunkTable> table_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  std::deque<Worker> workers_;
};

// One ranged download: what its steps share.
struct RangedDownload {
  const HttpRun& run;
  const RequestHeaders& headers;
  const Probe& probe;
  HttpClient& client;
  const CancelFlag& cancel;
  const HttpProgressSink& progress;
  const HttpTimings& timings;
  std::filesystem::path part;
  std::filesystem::path record_path;
  uint64_t chunk = 0;
  uint64_t count = 0;
};

// A total that the disk cannot hold is refused before anything is sized by it (the chunk list of
// an absurd total alone would not fit in memory). A partial file already holds its blocks.
std::expected<void, HttpError> check_disk_room(const RangedDownload& d) {
  const uint64_t total = d.probe.total;
  if (const auto free = free_disk_space(d.run.target.parent_path())) {
    const uint64_t held = std::min(total, allocated_size(d.part).value_or(0));
    if (total - held > *free) {
      return http_failure(HttpErrorKind::Disk,
                          "Not enough room on the disk: " + SystemError{ENOSPC}.text());
    }
  }
  return {};
}

// The saved resume record, when it describes this very file and the partial file has its full
// size. A record made for another address describes the same file only when the site names the
// file's version (ETag or Last-Modified) and it matches.
std::optional<ResumeRecord> reusable_record(const RangedDownload& d,
                                            std::optional<uint64_t> part_size) {
  const Probe& probe = d.probe;
  std::optional<ResumeRecord> saved;
  if (auto text = read_file(d.record_path)) saved = parse_record(*text);
  if (!saved) return std::nullopt;
  const FileVersion& version = probe.version;
  const bool same_version = saved->etag == record_form(version.etag) &&
                            saved->last_modified == record_form(version.last_modified) &&
                            (saved->url == d.run.url || version.etag || version.last_modified);
  if (same_version && saved->total == probe.total && saved->chunk == d.chunk &&
      saved->done.size() == d.count && part_size && *part_size == probe.total) {
    return saved;
  }
  return std::nullopt;
}

// A record of this download with no chunk done.
ResumeRecord fresh_record(const RangedDownload& d) {
  ResumeRecord record;
  record.url = d.run.url;
  record.total = d.probe.total;
  record.chunk = d.chunk;
  record.done.assign(d.count, false);
  record.etag = record_form(d.probe.version.etag);
  record.last_modified = record_form(d.probe.version.last_modified);
  return record;
}

// Gives the partial file its full size before any worker writes: a new one, or a leftover that
// the record does not describe (every chunk is fetched again into it). One that the record
// describes is used as it is.
std::expected<void, HttpError> prepare_partial_file(const RangedDownload& d,
                                                    std::optional<uint64_t> part_size,
                                                    bool reused) {
  if (reused) return {};
  auto file = part_size ? File::open_for_writing(d.part) : File::create(d.part, false);
  if (!file) {
    return http_failure(HttpErrorKind::Disk, "Could not create the file: " + file.error().text());
  }
  if (auto r = file->reserve(d.probe.total); !r) {
    return http_failure(HttpErrorKind::Disk, "Not enough room on the disk: " + r.error().text());
  }
  return {};
}

// The shared table of the workers: the chunks that the record calls done are done, the others
// queued in order.
std::shared_ptr<ChunkTable> seed_chunk_table(const RangedDownload& d, const ResumeRecord& record) {
  auto table = std::make_shared<ChunkTable>(d.count);
  auto queue = table->queue.lock();
  for (uint64_t i = 0; i < d.count; ++i) {
    if (record.done[i]) {
      table->done[i].store(true);
      table->received[i].store(chunk_length(i, d.chunk, d.probe.total));
    } else {
      queue->push_back(i);
    }
  }
  return table;
}

void start_workers(const RangedDownload& d, const std::shared_ptr<ChunkTable>& table,
                   Workers& workers) {
  const uint64_t queued = table->queue.lock()->size();
  const uint64_t count = std::min(clamp_parts(d.run.parts), std::max<uint64_t>(queued, 1));
  for (uint64_t k = 0; k < count; ++k) {
    PartTask task;
    task.client = &d.client;
    task.url = d.run.url;
    task.headers = d.headers;
    task.part_path = d.part;
    task.chunk = d.chunk;
    task.total = d.probe.total;
    task.table = table;
    task.cancel = d.cancel;
    task.version = d.probe.version;
    task.timings = d.timings;
    workers.start(std::move(task));
  }
}

// Reports progress every tick and saves the record every few seconds and once more at the end,
// until every worker has ended.
void monitor(const RangedDownload& d, const ChunkTable& table, Workers& workers,
             ResumeRecord& record) {
  auto sync_file = File::open_for_reading(d.part);
  std::vector<bool> synced = record.done;
  const auto start = Clock::now();
  auto last_save = start;
  std::vector<uint64_t> received(d.count);
  // The chunks that an earlier run finished are no part of this run's speed.
  uint64_t bytes_at_start = 0;
  for (uint64_t i = 0; i < d.count; ++i) {
    if (record.done[i]) bytes_at_start += chunk_length(i, d.chunk, d.probe.total);
  }
  SpeedMeter meter(start, bytes_at_start);
  for (;;) {
    // The tick's wait; the final tick comes without waiting out the rest of it.
    workers.wait(d.timings.tick);
    uint64_t bytes_done = 0;
    for (uint64_t i = 0; i < d.count; ++i) {
      received[i] = table.received[i].load();
      bytes_done += received[i];
    }
    const auto now = Clock::now();
    const double speed = meter.tick(bytes_done, now);
    const uint64_t active = workers.active();
    d.progress(progress(part_bar(received, d.chunk, d.probe.total), bytes_done, d.probe.total,
                        speed, active));
    if (active == 0 || now - last_save > d.timings.save_every) {
      for (uint64_t i = 0; i < d.count; ++i) record.done[i] = table.done[i].load();
      // The chunks that the record calls done must be on the disk before the record is.
      if (record.done != synced) {
        if (sync_file) sync_file->flush_data();
        synced = record.done;
      }
      // A record that cannot be written is written again at the next save; until then a resume
      // fetches the chunks that the older record does not call done.
      (void)write_file_atomic(d.record_path, record_text(record), 0644);
      last_save = now;
    }
    if (active == 0) return;
  }
}

// A run that failed. The record of a file that the site replaced describes nothing any more, so
// it goes, and with it everything in the partial file. A partial file without one finished chunk
// (or without its record) holds nothing that a later run keeps (it fetches every chunk again): it
// gives back the disk it reserved and stays empty. A paused run keeps both, to carry on.
DownloadResult end_failed(const RangedDownload& d, const ChunkTable& table, HttpError error) {
  const bool record_dropped = error.kind == HttpErrorKind::Changed;
  if (record_dropped) remove_file(d.record_path);
  const bool kept_chunk = std::any_of(table.done.begin(), table.done.end(),
                                      [](const auto& done) { return done.load(); });
  if (record_dropped || !kept_chunk) (void)empty_file(d.part);
  return std::unexpected(std::move(error));
}

// The end once every worker has ended: a worker's final error wins over a pause.
DownloadResult end_ranged_download(const RangedDownload& d, ChunkTable& table) {
  if (auto error = std::exchange(*table.error.lock(), std::nullopt)) {
    return end_failed(d, table, std::move(*error));
  }
  if (d.cancel->load()) return std::unexpected(cancelled_request());
  for (uint64_t i = 0; i < d.count; ++i) {
    if (!table.done[i].load()) {
      return end_failed(d, table, {HttpErrorKind::Internal, "Some parts did not arrive"});
    }
  }
  auto final_path = finish_file(d.part, d.run.target);
  if (final_path) remove_file(d.record_path);
  return final_path;
}

DownloadResult ranged_download(RangedDownload d) {
  if (auto room = check_disk_room(d); !room) return std::unexpected(std::move(room.error()));
  d.chunk = chunk_size(d.probe.total, d.run.parts);
  d.count = d.probe.total / d.chunk + (d.probe.total % d.chunk != 0 ? 1 : 0);

  const auto held = hold_partial_file(d.part);
  if (!held) return std::unexpected(held.error());
  // A partial file that the lock has just made holds nothing of an earlier run.
  const auto part_size = held->created() ? std::nullopt : zuvant::file_size(d.part);
  auto saved = reusable_record(d, part_size);
  const bool reused = saved.has_value();
  ResumeRecord record = reused ? std::move(*saved) : fresh_record(d);
  if (auto ready = prepare_partial_file(d, part_size, reused); !ready) {
    return std::unexpected(std::move(ready.error()));
  }

  auto table = seed_chunk_table(d, record);
  Workers workers(table);
  start_workers(d, table, workers);
  monitor(d, *table, workers, record);
  workers.join();
  return end_ranged_download(d, *table);
}

// Sends the probe or the single stream's request and waits for the answer's head: a pause, a
// site that cannot be reached or a status outside 2xx ends the download with its text.
std::expected<void, HttpError> send_for_2xx(HttpSession& session, const HttpRequest& request,
                                            const CancelFlag& cancel) {
  if (auto sent = session.send(request, cancel.get()); !sent) {
    if (cancel->load()) return std::unexpected(cancelled_request());
    return http_failure(sent.error().kind, "Could not reach the site: " + sent.error().text);
  }
  const long status = session.status();
  if (status < 200 || status > 299) {
    return http_failure(HttpErrorKind::Status, "The site answered " + status_text(status));
  }
  return {};
}

// The one-byte probe: whether the site serves the file in ranges, its total and its version.
std::expected<Probe, HttpError> probe_file(const HttpRun& run, const RequestHeaders& headers,
                                           HttpSession& session, const CancelFlag& cancel,
                                           const HttpTimings& timings) {
  HttpRequest probe_request;
  probe_request.url = run.url;
  probe_request.headers = headers;
  probe_request.range = {0, 0};
  probe_request.stall_limit = timings.stall;
  if (auto sent = send_for_2xx(session, probe_request, cancel); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  Probe probe;
  if (auto range = session.header("content-range")) {
    if (auto total = read_content_range(*range).total) {
      probe.total = *total;
      probe.ranged = session.status() == 206;
    }
  }
  probe.version.etag = header_bytes(session, "etag");
  probe.version.last_modified = header_bytes(session, "last-modified");
  session.close();
  return probe;
}

DownloadResult single_stream(const HttpRun& run, const RequestHeaders& headers,
                             HttpSession& session, const CancelFlag& cancel,
                             const HttpProgressSink& progress_to, const HttpTimings& timings) {
  HttpRequest request;
  request.url = run.url;
  request.headers = headers;
  // The file's bytes as the site stores them: a compressed body cut short could not be told
  // from a whole one. The same silence limit as the range workers'.
  request.stall_limit = timings.stall;
  if (auto sent = send_for_2xx(session, request, cancel); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  const uint64_t total = session.exact_length().value_or(0);

  const auto part = part_path(run.target);
  const auto held = hold_partial_file(part);
  if (!held) return std::unexpected(held.error());
  // A record left by a ranged run must not be matched with the file rewritten here.
  remove_file(state_path(run.target));
  auto file = File::create(part, true);
  if (!file) {
    return http_failure(HttpErrorKind::Disk, "Could not create the file: " + file.error().text());
  }

  const auto start = Clock::now();
  auto last_report = start;
  uint64_t bytes_done = 0;
  for (;;) {
    auto piece = session.next_piece();
    if (cancel->load()) {
      file->close();
      remove_file(part);
      return std::unexpected(cancelled_request());
    }
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    if (auto w = write_at(*file, **piece, bytes_done); !w) {
      return http_failure(HttpErrorKind::Disk, w.error().text());
    }
    bytes_done += (*piece)->size();
    const auto now = Clock::now();
    if (now - last_report > timings.tick) {
      const double speed =
          static_cast<double>(bytes_done) / std::max(seconds_between(start, now), 0.001);
      const float f = total > 0 ? static_cast<float>(bytes_done) / static_cast<float>(total) : 0.0f;
      progress_to(progress(bar_from_fraction(f), bytes_done, total, speed, 1));
      last_report = now;
    }
  }
  file->close();
  return finish_file(part, run.target);
}

}  // namespace

std::filesystem::path part_path(const std::filesystem::path& target) {
  auto p = target;
  p += ".zuvant-part";
  return p;
}

std::filesystem::path state_path(const std::filesystem::path& target) {
  auto p = target;
  p += ".zuvant-state";
  return p;
}

std::filesystem::path free_file_name(const std::filesystem::path& target) {
  if (!entry_exists(target)) return target;
  const std::string stem = path_text(target.stem());
  const std::string ext = target.has_extension() ? path_text(target.extension()) : "";
  const auto folder = target.parent_path();
  for (int i = 2; i <= 9999; ++i) {
    auto candidate = folder / (stem + " (" + std::to_string(i) + ")" + ext);
    if (!entry_exists(candidate)) return candidate;
  }
  return target;
}

uint64_t chunk_size(uint64_t total, uint64_t parts) {
  const uint64_t divisor = std::max<uint64_t>(parts, 1) * 8;
  return std::clamp(total / divisor, kMinChunk, kMaxChunk);
}

std::vector<float> part_bar(std::span<const uint64_t> received, uint64_t chunk, uint64_t total) {
  const uint64_t n = received.size();
  std::vector<float> cells(kBarCells, 1.0f);
  for (uint64_t c = 0; c < kBarCells; ++c) {
    const uint64_t lo = n * c / kBarCells;
    const uint64_t hi = std::min(std::max(n * (c + 1) / kBarCells, lo + 1), n);
    if (lo >= hi) continue;
    uint64_t got = 0, length = 0;
    for (uint64_t i = lo; i < hi; ++i) {
      got += received[i];
      length += chunk_length(i, chunk, total);
    }
    if (length != 0) cells[c] = static_cast<float>(got) / static_cast<float>(length);
  }
  return cells;
}

double SpeedMeter::tick(uint64_t bytes_done, Clock::time_point now) {
  if (bytes_done > most_) {
    sample_bytes_ += bytes_done - most_;
    most_ = bytes_done;
  }
  const double e = seconds_between(sample_start_, now);
  if (e >= 1.0) {
    const double rate = static_cast<double>(sample_bytes_) / e;
    speed_ = smoothing_ ? 0.7 * speed_ + 0.3 * rate : rate;
    smoothing_ = true;
    sample_start_ = now;
    sample_bytes_ = 0;
  } else if (!smoothing_ && e > 0) {
    speed_ = static_cast<double>(sample_bytes_) / e;
  }
  return speed_;
}

DownloadResult download_http(const HttpRun& run, HttpClient& client, const CancelFlag& cancel,
                             const HttpProgressSink& progress, const HttpTimings& timings) {
  const RequestHeaders headers = make_request_headers(run.headers);
  HttpSession session(client);
  // A file that the site replaced while its ranges were fetched is fetched again from the start,
  // once. Should the versions that the site names still disagree (replicas behind one address
  // that name the same bytes differently), or should the site answer ranges with the whole file,
  // one plain request fetches it: it cannot mix two versions.
  for (int round = 0; round < kRangedRounds; ++round) {
    auto probe = probe_file(run, headers, session, cancel, timings);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (const auto folder = run.target.parent_path(); !folder.empty()) {
      if (auto made = make_dirs(folder); !made) {
        return http_failure(HttpErrorKind::Disk,
                            "Could not make the folder: " + made.error().text());
      }
    }
    if (!probe->ranged) break;
    auto result =
        ranged_download(RangedDownload{run, headers, *probe, client, cancel, progress, timings,
                                       part_path(run.target), state_path(run.target)});
    if (result) return result;
    const HttpErrorKind kind = result.error().kind;
    if (kind == HttpErrorKind::Unranged) break;
    if (kind != HttpErrorKind::Changed) return result;
    if (round + 1 == kRangedRounds) break;
  }
  return single_stream(run, headers, session, cancel, progress, timings);
}

}  // namespace zuvant
