// The download job record and its JSON forms.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/incoming.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/shared_value.h"

namespace zuvant {

// A job's own request headers, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The order is part of the type: code compares states by it (below Paused means waiting or
// downloading, below Done means not finished).
enum class JobState : uint8_t { Waiting = 0, Downloading, Paused, Done, Failed, Protected };

std::string_view job_state_name(JobState s);

// The part bar always has this many cells, each from 0 to 1, whatever the number of parts.
inline constexpr size_t kBarCells = 16;
// The bar of a download that is `fraction` done (0 to 1): cells fill one after the other.
std::vector<float> bar_from_fraction(float fraction);
// The bar of a finished job.
std::vector<float> full_part_bar();

// How a job is fetched: a plain file over HTTP, or a site download through yt-dlp.
enum class JobWay { PlainFile, Site };

struct Job {
  uint64_t id = 0;
  std::string how;   // as saved: "file" for a plain file, any other text for a site download
  std::string kind;  // "video", "audio", "file", ...
  std::string url;
  std::string title;
  std::string group;
  std::string site;
  std::string folder;
  std::string name;  // without extension
  std::string ext;   // lower case, without the dot
  uint32_t height = 0;
  std::vector<std::string> languages;
  std::vector<std::string> subtitles;
  JobState state = JobState::Waiting;
  std::string error;
  std::string saved;
  uint64_t done = 0;
  uint64_t total = 0;
  double speed = 0.0;
  double eta = 0.0;
  std::vector<float> parts;  // the part bar: kBarCells cells from 0 to 1
  uint64_t connections = 0;
  std::string phase;  // "video", "audio", "joining" or empty
  uint64_t added = 0;
  uint64_t finished = 0;
  // The working folder of a site job's runs: the name of a folder of the job's own directly inside
  // `folder`, made by its first run, where yt-dlp writes its pieces until the finished file moves
  // out. Saved in "downloads.json" only (as "work_folder", when set), never sent to the page;
  // empty while the job has none.
  std::string work_folder;
  // Kept in memory only, never saved. The jobs of one hand-over share one block of headers, and
  // those of one host one block of cookies, instead of a copy each.
  SharedValue<HeaderList> headers;
  SharedValue<std::vector<Cookie>> cookies;
  // The run of the job task that owns the job: set when the scheduler starts it, so that the end
  // of an older run never touches a newer one. 0 before the first start.
  uint64_t run = 0;

  // Every field, headers, cookies and run included.
  bool operator==(const Job&) const = default;

  // The way that `how` names: exactly "file" is a plain file, every other text a site download.
  JobWay way() const;
  // Sets `how` to the text of `way`: "file" or "site".
  void set_way(JobWay way);
};

// Writes one job as an object of its 25 keys, in declaration order; `saved_form` adds the
// "work_folder" of "downloads.json" at the end when the job has one.
void write_job(json::Writer& w, const Job& job, bool saved_form = false);

// A 64-bit digest of what write_job writes of a job (every field but the working folder, the
// headers, the cookies and the run): a job whose digest is unchanged is taken to look the same on
// the page. Two different jobs share a digest with a chance of about 2^-64.
uint64_t page_digest(const Job& job);

// One job as a compact JSON object, as it stands in jobs_to_json.
std::string job_to_json(const Job& job);

// The whole list as one compact JSON array.
std::string jobs_to_json(std::span<const Job> jobs);

// Reads one job in object or array form; headers and cookies come back empty. The array form holds
// the 25 values only; "work_folder" is read from the object form.
json::Result<Job> read_job(json::Reader& r);
json::Result<JobState> read_job_state(json::Reader& r);
json::Result<JobState> job_state_index(std::string_view name);

// A real that is not finite becomes 0.0, so that what enters a job can always be saved and read.
inline double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0.0;
}
inline float finite_or_zero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

}  // namespace zuvant
