#include "bridge/inbox.h"

#include <algorithm>
#include <mutex>

#include "engine/adding.h"
#include "engine/incoming.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zuvant {

namespace {

constexpr std::string_view kClaimed = ".taken-";

// One reader at a time in this process; the claim by rename keeps other processes apart. Held by
// the recovery too, so that a claim of this process seen there is none that a read works on.
std::mutex reading;

// The name a claimed file had before it was claimed and the claiming process, for names of the
// form "<hand-over file>.taken-<pid>".
std::optional<std::pair<std::string, pid_t>> parse_claim(std::string_view name) {
  const size_t at = name.rfind(kClaimed);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view original = name.substr(0, at);
  const auto pid = pid_from_text(name.substr(at + kClaimed.size()));
  if (!is_inbox_file(original) || !pid) return std::nullopt;
  return std::pair{std::string(original), *pid};
}

// A writer's temporary file: "." + the hand-over file's name + ".tmp-" + random letters.
bool is_temporary(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  return name.starts_with('.') && at != std::string_view::npos &&
         is_inbox_file(name.substr(1, at - 1));
}

}  // namespace

void recover_inbox(const std::filesystem::path& inbox, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(reading);
  const auto names = list_folder(inbox);
  if (!names) return;
  const pid_t self = current_pid();
  for (const auto& name : *names) {
    const auto path = inbox / name;
    if (!is_plain_file(path)) continue;
    const auto times = entry_times(path);
    if (!times) continue;
    if (const auto claim = parse_claim(name)) {
      // The rename that claimed the file set its change time. No read of this process runs now,
      // so a claim under its own id is one of an earlier process or one left by a failed delete.
      const bool abandoned = claim->second == self || !runs_this_program(claim->second) ||
                             now - times->changed > kClaimLimit;
      // A file that took the old name meanwhile is not replaced; the claim waits for the next
      // recovery.
      if (abandoned) (void)rename_no_replace(path, inbox / claim->first);
    } else if (is_temporary(name) && now - times->modified > kTemporaryLimit) {
      remove_file(path);
    }
  }
}

std::filesystem::path inbox_dir(const Env& env) {
  return data_dir(env) / "inbox";
}

bool is_inbox_file(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

std::vector<TakenHandOver> read_inbox(Engine& engine, const std::filesystem::path& inbox) {
  std::lock_guard lock(reading);

  std::vector<TakenHandOver> taken;
  auto names = list_folder(inbox);
  if (!names) return taken;
  std::erase_if(*names, [](const std::string& n) { return !is_inbox_file(n); });
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const auto path = inbox / name;
    // Only plain files are hand-overs; folders, links and pipes are passed over.
    if (!is_plain_file(path)) continue;
    auto claimed = path;
    claimed += std::string(kClaimed) + std::to_string(current_pid());
    if (!rename_entry(path, claimed)) continue;  // another reader has it
    TakenHandOver& file = taken.emplace_back(TakenHandOver{name, false, std::nullopt});
    if (auto text = read_plain_file(claimed, kMaxHandOverBytes)) {
      file.read = true;
      if (auto incoming = read_incoming(*text)) {
        add_incoming(engine, std::move(*incoming));
      } else {
        file.refused = std::move(incoming.error());
      }
    }
    remove_file(claimed);
  }
  return taken;
}

void RunningInboxReader::operator()(Engine& engine) {
  const auto inbox = inbox_dir(env_);
  const auto now = std::chrono::steady_clock::now();
  if (now - last_recovery_ >= period_) {
    recover_inbox(inbox);
    last_recovery_ = now;
  }
  read_inbox(engine, inbox);
}

}  // namespace zuvant
