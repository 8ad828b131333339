// The resume record of a ranged download: which chunks of the partial file are complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvant {

struct ResumeRecord {
  std::string url;  // the download that made the record
  uint64_t total = 0;
  uint64_t chunk = 0;
  std::vector<bool> done;  // one per chunk
  // The answer's validators when the record was made; a record whose validators differ from the
  // site's present answer describes another file.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// Compact JSON: {"url":…,"total":…,"chunk":…,"done":[…]}, then "etag" and "last_modified" when
// present.
std::string record_text(const ResumeRecord& record);

// Reads a record: UTF-8 text holding one object (keys in any order, unknown keys skipped) or an
// array of url, total, chunk and done, with nothing but white space around it. Anything else is
// no usable record.
std::optional<ResumeRecord> parse_record(std::string_view text);

}  // namespace zuvant
