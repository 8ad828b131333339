// A hand-over from the browser extension, read whole or refused whole, then turned into jobs.
// The jobs it makes must be safe to fetch: an http or https link held by one unfinished job
// only, a folder that is one cleaned name inside the download folder, a file name that is one
// cleaned name unique in its folder, and an extension of ASCII letters and digits; the list is
// saved so that it loads again as the same list.
#include "check.h"
#include "engine/adding.h"
#include "engine/engine.h"
#include "engine/incoming.h"
#include "util/text.h"

using namespace zuvant;

namespace {

constexpr std::string_view kDownloads = "/nonexistent/zuvant-fuzz/Downloads";

bool is_clean_name(std::string_view name) {
  // 200 bytes, a "Download " prefix and a numbered suffix such as " (1000)" at most.
  if (name.empty() || name.size() > 200 + 9 + 23) return false;
  if (name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  // It may end in a space or a dot where the cut to 120 characters falls on one.
  if (name.front() == ' ' || name.front() == '.') return false;
  return is_valid_utf8(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto incoming = read_incoming(fuzz::as_text(data, size));
  if (!incoming) {
    FUZZ_CHECK(!incoming.error().message.empty());
    return 0;
  }

  auto engine = Engine::make();
  engine->data_dir = fuzz::scratch_dir();
  *engine->settings.lock() = Settings{std::string(kDownloads), 16, 1};
  // One job already downloading fills the only slot, so adding starts no task.
  Job running;
  running.id = 1;
  running.how = running.kind = "file";
  running.url = "http://127.0.0.1/running";
  running.name = "running";
  running.folder = std::string(kDownloads) + "/Downloads";
  running.state = JobState::Downloading;
  engine->jobs.lock()->push_back(running);
  engine->next_id = 2;

  const size_t offered = incoming->items.size();
  const uint64_t added = add_incoming(*engine, std::move(*incoming));
  FUZZ_CHECK(added <= offered);

  const auto jobs = snapshot_jobs(*engine);
  FUZZ_CHECK(jobs.size() == 1 + added);
  for (size_t i = 1; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    FUZZ_CHECK(j.state == JobState::Waiting);
    FUZZ_CHECK(j.id == i + 1);
    FUZZ_CHECK(j.url.starts_with("http://") || j.url.starts_with("https://"));
    FUZZ_CHECK(j.how == "file" || j.how == "site");
    FUZZ_CHECK(j.parts.size() == 16);
    // The folder is one clean name inside the download folder.
    FUZZ_CHECK(j.folder.starts_with(std::string(kDownloads) + "/"));
    FUZZ_CHECK(is_clean_name(std::string_view(j.folder).substr(kDownloads.size() + 1)));
    FUZZ_CHECK(is_clean_name(j.name));
    for (char c : j.ext) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    FUZZ_CHECK(j.ext.size() <= 8);
    for (size_t k = 0; k < i; ++k) {
      FUZZ_CHECK(jobs[k].url != j.url);
      // No two unfinished jobs share a name in a folder.
      FUZZ_CHECK(!(jobs[k].folder == j.folder && ascii_iequal(jobs[k].name, j.name)));
    }
    for (const auto& [name, value] : j.headers) {
      FUZZ_CHECK(name == "Referer" || name == "User-Agent");
    }
  }

  // What was saved loads as the same list (the running job comes back paused); the save writer
  // writes it on its own thread, so the test waits for it.
  FUZZ_CHECK(flush_saves(*engine));
  const auto saved = load_jobs(engine->data_dir);
  FUZZ_CHECK(saved.size() == jobs.size());
  for (size_t i = 1; i < jobs.size(); ++i) {
    FUZZ_CHECK(saved[i].url == jobs[i].url && saved[i].name == jobs[i].name &&
               saved[i].folder == jobs[i].folder && saved[i].title == jobs[i].title);
  }
  return 0;
}
