#include "engine/range_worker.h"

#include <thread>

#include "engine/control.h"
#include "platform/file.h"
#include "util/text.h"

namespace zuvant {

namespace {

constexpr size_t kBufferCapacity = 512 * 1024;
constexpr size_t kWriteThreshold = 256 * 1024;
constexpr int kRetries = 5;
constexpr std::chrono::milliseconds kWaitStep{20};

void store_error(ChunkTable& table, HttpError error) {
  *table.error.lock() = std::move(error);
}

// A body shorter or longer than the range asked for.
HttpError closed_early() {
  return {HttpErrorKind::Mismatch, "The connection closed early"};
}

// The pause before a retry; a set cancel flag ends it early, which only moves the next attempt
// (that stops at once on the flag) forward.
void wait_before_retry(std::chrono::milliseconds wait, const std::atomic<bool>& cancel) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!cancel.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kWaitStep));
  }
}

// What a range request sends as If-Range: a strong ETag (a weak one may not be used there), else
// the date; none when the site named neither.
std::optional<std::string> if_range_value(const FileVersion& version) {
  if (version.etag && !version.etag->empty() && !version.etag->starts_with("W/")) {
    return version.etag;
  }
  if (version.last_modified && !version.last_modified->empty()) return version.last_modified;
  return std::nullopt;
}

// The failure of a download whose file the site replaced while it ran.
HttpError file_changed() {
  return {HttpErrorKind::Changed, "The file changed on the site while it was downloading"};
}

// The failure of a range answered with the whole file of the same version: the site ignores
// ranges now. Every retry would bring the whole file again.
HttpError ranges_ignored() {
  return {HttpErrorKind::Unranged, "The site stopped honouring ranges"};
}

// Whether an answer names another version of the file than `version`.
bool other_version(const HttpSession& session, const FileVersion& version) {
  const auto differs = [&](const std::optional<std::string>& ours, std::string_view name) {
    const auto theirs = session.header(name);
    return ours && theirs && *theirs != *ours;
  };
  return differs(version.etag, "etag") || differs(version.last_modified, "last-modified");
}

// Whether an answer names a version at all.
bool names_version(const HttpSession& session) {
  return session.header("etag") || session.header("last-modified");
}

class Worker {
 public:
  Worker(PartTask& task, File file)
      : task_(task),
        table_(*task.table),
        file_(std::move(file)),
        session_(*task.client),
        if_range_(if_range_value(task.version)) {
    buffer_.reserve(kBufferCapacity);
  }

  void run() {
    for (;;) {
      if (task_.cancel->load()) return;
      if (table_.error.lock()->has_value()) return;
      uint64_t i;
      {
        auto queue = table_.queue.lock();
        if (queue->empty()) return;
        i = queue->front();
        queue->pop_front();
      }
      if (!fetch_with_retries(i)) return;
    }
  }

 private:
  // True when the chunk is done; false when the worker has to end.
  bool fetch_with_retries(uint64_t i) {
    for (int attempt = 0;;) {
      auto result = fetch(i);
      if (result) {
        table_.done[i].store(true);
        return true;
      }
      if (task_.cancel->load()) {
        table_.queue.lock()->push_front(i);
        return false;
      }
      // Another version of the file stays another version, and a site that sends the whole file
      // for a range sends it again: no retry can help.
      const HttpErrorKind kind = result.error().kind;
      if (kind == HttpErrorKind::Changed || kind == HttpErrorKind::Unranged ||
          ++attempt > kRetries) {
        store_error(table_, std::move(result.error()));
        return false;
      }
      wait_before_retry(task_.timings.retry_step * attempt, *task_.cancel);
    }
  }

  std::expected<void, HttpError> fetch(uint64_t i) {
    const uint64_t start = chunk_start(i, task_.chunk);
    const uint64_t end = start + chunk_length(i, task_.chunk, task_.total) - 1;
    table_.received[i].store(0);
    HttpRequest request;
    request.url = task_.url;
    request.headers = task_.headers;
    request.range = {start, end};
    request.if_range = if_range_;
    request.stall_limit = task_.timings.stall;
    if (auto sent = session_.send(request, task_.cancel.get()); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    // The file's bytes in another version, or the whole file in answer to If-Range from a site
    // that names no version: not a byte of it may be mixed with the bytes already in the file.
    // The whole file of the same version (or of a site that names none) means the site ignores
    // ranges.
    const long status = session_.status();
    if ((status == 200 || status == 206) && other_version(session_, task_.version)) {
      return std::unexpected(file_changed());
    }
    if (status == 200) {
      if (if_range_ && !names_version(session_)) return std::unexpected(file_changed());
      return std::unexpected(ranges_ignored());
    }
    if (status != 206) {
      return http_failure(HttpErrorKind::Status, "The site answered " + status_text(status));
    }
    // Bytes of another range would land at the wrong place in the file; another total is another
    // file. An answer that names no range is judged by its length alone, below.
    if (const auto header = session_.header("content-range")) {
      const auto answer = read_content_range(*header);
      const auto& range = answer.range;
      if (range && answer.total && *answer.total != task_.total) {
        return std::unexpected(file_changed());
      }
      if (!range || range->first != start || range->last != end) {
        return http_failure(HttpErrorKind::Mismatch,
                            "The site sent another part of the file than asked for");
      }
    }
    buffer_.clear();
    uint64_t offset = start;
    auto flush = [&]() -> std::expected<void, HttpError> {
      if (buffer_.empty()) return {};
      if (auto w = write_at(file_, buffer_, offset); !w) {
        return http_failure(HttpErrorKind::Disk, w.error().text());
      }
      offset += buffer_.size();
      table_.received[i].fetch_add(buffer_.size());
      buffer_.clear();
      return {};
    };
    // Why the worker stopped reading the body, when it did.
    std::optional<HttpError> stop;
    auto body = session_.read_body([&](std::string_view bytes) {
      if (task_.cancel->load()) {
        stop = cancelled_request();
        return false;
      }
      // Nothing beyond the chunk's last byte is ever written.
      if (bytes.size() > end + 1 - offset - buffer_.size()) {
        stop = closed_early();
        return false;
      }
      buffer_.append(bytes);
      if (buffer_.size() >= kWriteThreshold) {
        if (auto w = flush(); !w) {
          stop = std::move(w.error());
          return false;
        }
      }
      return true;
    });
    if (stop) return std::unexpected(std::move(*stop));
    if (task_.cancel->load()) return std::unexpected(cancelled_request());
    if (!body) return std::unexpected(std::move(body.error()));
    if (auto w = flush(); !w) return w;
    if (offset != end + 1) return std::unexpected(closed_early());
    return {};
  }

  PartTask& task_;
  ChunkTable& table_;
  File file_;
  HttpSession session_;
  const std::optional<std::string> if_range_;
  std::string buffer_;
};

}  // namespace

ContentRange read_content_range(std::string_view value) {
  ContentRange out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c > 0x7E) && c != '\t') return out;
  }
  const size_t slash = value.rfind('/');
  std::string_view total = slash == std::string_view::npos ? value : value.substr(slash + 1);
  const bool unknown_total = total == "*";
  const bool signed_total = total.starts_with('+');
  if (signed_total) total.remove_prefix(1);
  out.total = parse_decimal(total);

  // The range: "bytes " (any case), first, "-", last, "/", then the total in digits alone or "*".
  if (slash == std::string_view::npos || value.size() < 6 ||
      !ascii_iequal(value.substr(0, 6), "bytes ")) {
    return out;
  }
  const std::string_view span = value.substr(6, slash - 6);
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return out;
  const auto first = parse_decimal(span.substr(0, dash));
  const auto last = parse_decimal(span.substr(dash + 1));
  if (!first || !last || *last < *first) return out;
  const bool total_fits = unknown_total || (out.total && !signed_total && *out.total > *last);
  if (total_fits) out.range = ContentRange::Span{*first, *last};
  return out;
}

void download_part(PartTask task) {
  const auto table = task.table;
  try {
    auto file = File::open_for_writing(task.part_path);
    if (!file) {
      store_error(*table,
                  {HttpErrorKind::Disk, "Could not write the file: " + file.error().text()});
      return;
    }
    Worker(task, std::move(*file)).run();
  } catch (...) {
    // Nothing may leave a worker's thread: the text ends the download instead.
    store_error(*table, {HttpErrorKind::Internal, unexpected_error_text()});
  }
}

}  // namespace zuvant
