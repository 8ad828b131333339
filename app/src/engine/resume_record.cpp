#include "engine/resume_record.h"

#include <array>

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/text.h"

namespace zuvant {

std::string state_text(const State& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("url");
  w.string(state.url);
  w.key("total");
  w.uint(state.total);
  w.key("chunk");
  w.uint(state.chunk);
  w.key("done");
  w.begin_array();
  for (const bool d : state.done) w.boolean(d);
  w.end_array();
  if (state.etag) {
    w.key("etag");
    w.string(*state.etag);
  }
  if (state.last_modified) {
    w.key("last_modified");
    w.string(*state.last_modified);
  }
  w.end_object();
  return out;
}

namespace {

json::Result<std::vector<bool>> read_done(json::Reader& r) {
  return json::read_list<bool>(r, json::read_bool);
}

using F = json::Field<State>;
// The array form holds exactly the first four.
constexpr std::array<F, 4> kArrayFields{{
    {"url", true, json::read_into<&State::url, json::read_text>},
    {"total", true, json::read_into<&State::total, json::read_u64>},
    {"chunk", true, json::read_into<&State::chunk, json::read_u64>},
    {"done", true, json::read_into<&State::done, read_done>},
}};
constexpr std::array<F, 6> kObjectFields{{
    kArrayFields[0],
    kArrayFields[1],
    kArrayFields[2],
    kArrayFields[3],
    {"etag", false, json::read_into<&State::etag, json::read_text>},
    {"last_modified", false, json::read_into<&State::last_modified, json::read_text>},
}};

json::Result<State> read_state(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::array) return json::read_record(r, "State", kArrayFields);
  return json::read_record(r, "State", kObjectFields);
}

}  // namespace

std::optional<State> parse_state(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto state = json::read_whole<State>(text, read_state);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace zuvant
