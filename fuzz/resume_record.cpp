// The resume record beside a partial file: what reads is written and read again to the same
// bytes; the record's chunk list and numbers come back exactly.
#include "engine/resume_record.h"
#include "check.h"

using namespace zuvant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto state = parse_record(fuzz::as_text(data, size));
  if (!state) return 0;
  const std::string written = record_text(*state);
  const auto again = parse_record(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->url == state->url && again->total == state->total &&
             again->chunk == state->chunk && again->done == state->done &&
             again->etag == state->etag && again->last_modified == state->last_modified);
  FUZZ_CHECK(record_text(*again) == written);
  return 0;
}
