// The inbox: hand-over files that the browser bridge drops into the data folder, read by the
// desktop program and turned into jobs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "platform/env.h"
#include "util/json_read.h"

namespace zuvant {

// The folder "inbox" in the data folder, worked out anew on every call; never created here.
std::filesystem::path inbox_dir(const Env& env);

// Whether a name in the inbox is a hand-over file: its extension (the text after the last dot,
// where a name whose only dot leads has none) is exactly "json".
bool is_inbox_file(std::string_view name);

// Hand-over files larger than this are refused as broken.
inline constexpr size_t kMaxHandOverBytes = 8 * 1024 * 1024 + 64 * 1024;

// One hand-over file that a read of the inbox took (and deleted).
struct TakenHandOver {
  std::string name;
  // Its text could be read: it was still a plain file of at most kMaxHandOverBytes.
  bool read = false;
  // The text is no hand-over: the reader's error, which names the line and column.
  std::optional<json::Error> refused;

  bool handed_over() const { return read && !refused; }
};

// Reads every hand-over file of the inbox in name order, hands each one that reads to the engine
// and deletes it, good or broken: broken files go without a word to the user, and the result
// tells what became of each. A file is claimed by renaming it before it is read, so that two
// readers (in this process or another) never hand one file over twice.
std::vector<TakenHandOver> read_inbox(Engine& engine, const std::filesystem::path& inbox);

// How long a claim may be held before it counts as abandoned whoever holds it, and how long a
// writer's temporary file may stand before it counts as left by a writer that died.
inline constexpr std::chrono::minutes kClaimLimit{10};
inline constexpr std::chrono::minutes kTemporaryLimit{1};

// For the desktop program, the inbox's one reader, before its first read and now and then while
// it runs: every claimed file that no read of a running instance of this program is working on is
// put back under its own name, so that it is read again (links added before the reader died are
// held by their jobs and not added twice). Such a claim is one whose process does not run this
// program's file (it ended, and its id may now be another program's), one of this process that
// no read of its own holds, and one claimed before `now` - kClaimLimit. Writers' temporary files
// older than kTemporaryLimit go.
void recover_inbox(const std::filesystem::path& inbox,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// How often a running program puts abandoned claims back.
inline constexpr std::chrono::minutes kRecoverPeriod{1};

// The reading of the inbox as the tick loop does it: each call reads the inbox of the data folder
// (platform/folders.h) of `env`, and first puts abandoned claims back (recover_inbox) whenever
// `period` has passed since the last time it did or since it was made.
class RunningInboxReader {
 public:
  explicit RunningInboxReader(Env env, std::chrono::steady_clock::duration period = kRecoverPeriod)
      : env_(std::move(env)), period_(period), last_recovery_(std::chrono::steady_clock::now()) {}

  void operator()(Engine& engine);

 private:
  Env env_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point last_recovery_;
};

}  // namespace zuvant
