#include "bridge/inbox.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "engine/adding.h"
#include "engine/incoming.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zuvant {

namespace {

constexpr std::string_view kClaimed = ".taken-";

// The claiming of files, one reader at a time in this process (the claim by rename keeps other
// processes apart), and the claims that reads of this process are working on. Held by the
// recovery too, so that it tells a live claim of this process from one left behind. Reading the
// files and adding their jobs happen outside it, so a reader never waits for another's work.
std::mutex claiming;
std::set<std::string> live_claims;  // names of claimed files; guarded by `claiming`

// A claim that a read of this process works on, from the rename until its file is deleted.
class LiveClaim {
 public:
  explicit LiveClaim(std::string name) : name_(std::move(name)) { live_claims.insert(name_); }
  ~LiveClaim() {
    std::lock_guard lock(claiming);
    live_claims.erase(name_);
  }
  LiveClaim(const LiveClaim&) = delete;
  LiveClaim& operator=(const LiveClaim&) = delete;

 private:
  std::string name_;
};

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
  std::lock_guard lock(claiming);
  const auto names = list_folder(inbox);
  if (!names) return;
  const pid_t self = current_pid();
  for (const auto& name : *names) {
    const auto path = inbox / name;
    if (!is_plain_file(path)) continue;
    const auto times = entry_times(path);
    if (!times) continue;
    if (const auto claim = parse_claim(name)) {
      // The rename that claimed the file set its change time. A claim under this process's id
      // that no read of it works on is one of an earlier process or one left by a failed delete.
      const bool abandoned = claim->second == self ? !live_claims.contains(name)
                                                   : !runs_this_program(claim->second) ||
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
  // The files this read takes, in name order, each claimed by its rename.
  const std::string suffix = std::string(kClaimed) + std::to_string(current_pid());
  std::vector<std::pair<std::string, std::unique_ptr<LiveClaim>>> claimed;
  {
    std::lock_guard lock(claiming);
    auto names = list_folder(inbox);
    if (!names) return {};
    std::erase_if(*names, [](const std::string& n) { return !is_inbox_file(n); });
    std::sort(names->begin(), names->end());
    // No room is asked for below once a claim is live: its end would wait for this lock.
    claimed.reserve(names->size());
    for (auto& name : *names) {
      const auto path = inbox / name;
      // Only plain files are hand-overs; folders, links and pipes are passed over.
      if (!is_plain_file(path)) continue;
      if (!rename_entry(path, inbox / (name + suffix))) continue;  // another reader has it
      auto live = std::make_unique<LiveClaim>(name + suffix);
      claimed.emplace_back(std::move(name), std::move(live));
    }
  }

  std::vector<TakenHandOver> taken;
  for (auto& [name, live] : claimed) {
    const auto path = inbox / (name + suffix);
    TakenHandOver& file = taken.emplace_back(TakenHandOver{name, false, std::nullopt});
    if (auto text = read_plain_file(path, kMaxHandOverBytes)) {
      file.read = true;
      if (auto incoming = read_incoming(*text)) {
        add_incoming(engine, std::move(*incoming));
      } else {
        file.refused = std::move(incoming.error());
      }
    }
    remove_file(path);
    live.reset();  // only once the file is gone, so the recovery never puts it back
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
