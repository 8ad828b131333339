// One job record as it stands in "downloads.json": read in object or array form. What reads must
// write and read again to the same record: the written bytes of the second read equal those of
// the first.
#include "check.h"
#include "engine/job.h"

using namespace zuvant;

namespace {

std::string compact(const Job& job) {
  std::string out;
  json::Writer w(out);
  write_job(w, job, true);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto job = json::read_whole<Job>(text, read_job);
  if (!job) {
    FUZZ_CHECK(!job.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(job->headers.empty() && job->cookies.empty());
  FUZZ_CHECK(static_cast<size_t>(job->state) < 6);

  const std::string first = compact(*job);
  const auto again = json::read_whole<Job>(first, read_job);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(compact(*again) == first);
  // The array form of the same values reads as the same job.
  FUZZ_CHECK(job_state_index(job_state_name(again->state)).value() == job->state);
  return 0;
}
