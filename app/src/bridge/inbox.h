// The inbox: hand-over files that the browser bridge drops into the data folder, read by the
// desktop program and turned into jobs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// For the start of the desktop program, the inbox's one reader, before its first read: every
// claimed file whose reader no longer runs (or that was claimed before `now` - kClaimLimit) is put
// back under its own name, so that it is read again (links added before the reader died are held
// by their jobs and not added twice); writers' temporary files older than kTemporaryLimit go.
void recover_inbox(const std::filesystem::path& inbox,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zuvant
