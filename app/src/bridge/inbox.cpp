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

std::filesystem::path inbox_dir(const Env& env) {
  return data_dir(env) / "inbox";
}

bool is_inbox_file(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

void read_inbox(Engine& engine, const std::filesystem::path& inbox) {
  // One reader at a time in this process; the claim by rename keeps other processes apart.
  static std::mutex running;
  std::lock_guard lock(running);

  auto names = list_folder(inbox);
  if (!names) return;
  std::erase_if(*names, [](const std::string& n) { return !is_inbox_file(n); });
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const auto path = inbox / name;
    // Only plain files are hand-overs; folders, links and pipes are passed over.
    if (!is_plain_file(path)) continue;
    auto claimed = path;
    claimed += ".taken-" + std::to_string(current_pid());
    if (!rename_entry(path, claimed)) continue;  // another reader has it
    if (auto text = read_plain_file(claimed, kMaxHandOverBytes)) {
      if (auto incoming = read_incoming(*text)) add_incoming(engine, std::move(*incoming));
    }
    remove_file(claimed);
  }
}

}  // namespace zuvant
