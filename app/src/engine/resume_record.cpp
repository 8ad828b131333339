/*
 * Turns a resume record into JSON text and back. record_text writes the fields in a fixed order
 * and leaves out validators that are absent. parse_record refuses text that is not UTF-8.
 * read_resume_record then peeks at the first value's kind and reads either the positional array
 * form or the object form.
 */
#include "engine/resume_record.h"

#include <array>

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/text.h"

namespace zuvant {

std::string record_text(const ResumeRecord& record) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("url");
  w.string(record.url);
  w.key("total");
  w.uint(record.total);
  w.key("chunk");
  w.uint(record.chunk);
  w.key("done");
  w.begin_array();
  // One boolean per chunk, in chunk order, so index i of the array is chunk i.
  for (const bool d : record.done) w.boolean(d);
  w.end_array();
  if (record.etag) {
    w.key("etag");
    w.string(*record.etag);
  }
  if (record.last_modified) {
    w.key("last_modified");
    w.string(*record.last_modified);
  }
  w.end_object();
  return out;
}

namespace {

json::Result<std::vector<bool>> read_done(json::Reader& r) {
  return json::read_list<bool>(r, json::read_bool);
}

using F = json::Field<ResumeRecord>;
// The array form holds exactly the first four.
constexpr std::array<F, 4> kArrayFields{{
    {"url", true, json::read_into<&ResumeRecord::url, json::read_text>},
    {"total", true, json::read_into<&ResumeRecord::total, json::read_u64>},
    {"chunk", true, json::read_into<&ResumeRecord::chunk, json::read_u64>},
    {"done", true, json::read_into<&ResumeRecord::done, read_done>},
}};
// The object form reuses the four array fields unchanged and adds the two validators with the flag
// false, so a record without them still reads.
constexpr std::array<F, 6> kObjectFields{{
    kArrayFields[0],
    kArrayFields[1],
    kArrayFields[2],
    kArrayFields[3],
    {"etag", false, json::read_into<&ResumeRecord::etag, json::read_text>},
    {"last_modified", false, json::read_into<&ResumeRecord::last_modified, json::read_text>},
}};

json::Result<ResumeRecord> read_resume_record(json::Reader& r) {
  auto kind = r.peek();
  // An error at the peek is passed on as it is, and parse_record then gives no record.
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Array) return json::read_record(r, "ResumeRecord", kArrayFields);
  return json::read_record(r, "ResumeRecord", kObjectFields);
}

}  // namespace

std::optional<ResumeRecord> parse_record(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto record = json::read_whole<ResumeRecord>(text, read_resume_record);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace zuvant
