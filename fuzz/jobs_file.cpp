// "downloads.json" as set-up loads it: the whole list or nothing. A list that loads is saved
// and loaded again to the same bytes, holds no downloading job, and the loader keeps a file that
// does not load as "downloads.json.broken" with its bytes unchanged.
#include <fstream>
#include <set>
#include <sstream>

#include "check.h"
#include "engine/engine.h"

using namespace zuvant;

namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto jobs = parse_jobs_file(text);
  if (jobs) {
    for (const Job& j : *jobs) {
      FUZZ_CHECK(j.state != JobState::Downloading);
      FUZZ_CHECK(j.headers.empty() && j.cookies.empty());
    }
    const std::string saved = jobs_file_text(*jobs);
    const auto again = parse_jobs_file(saved);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->size() == jobs->size());
    FUZZ_CHECK(jobs_file_text(*again) == saved);
    // The page's compact form of the same list reads back as the same list.
    const auto compact = parse_jobs_file(jobs_to_json(*again));
    FUZZ_CHECK(compact.has_value());
    FUZZ_CHECK(jobs_file_text(*compact) == saved);
    // The next id is above every loaded one, so a new job never shares an id; nor do two
    // loaded jobs.
    std::set<uint64_t> ids;
    for (const Job& j : *jobs) {
      FUZZ_CHECK(next_job_id(*jobs) > j.id);
      FUZZ_CHECK(ids.insert(j.id).second);
    }
  }

  // The loader on a real file: the same answer, and an unusable file is kept aside whole.
  const auto dir = fuzz::scratch_dir() / "jobs";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_text(dir / "downloads.json", text);
  const auto loaded = load_jobs(dir);
  if (jobs) {
    FUZZ_CHECK(jobs_file_text(loaded) == jobs_file_text(*jobs));
    FUZZ_CHECK(std::filesystem::exists(dir / "downloads.json"));
    FUZZ_CHECK(!std::filesystem::exists(dir / "downloads.json.broken"));
  } else {
    FUZZ_CHECK(loaded.empty());
    FUZZ_CHECK(!std::filesystem::exists(dir / "downloads.json"));
    FUZZ_CHECK(file_text(dir / "downloads.json.broken") == text);
  }
  return 0;
}
