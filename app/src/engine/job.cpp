#include "engine/job.h"

#include <algorithm>
#include <array>

namespace zuvant {

namespace {

constexpr std::array<std::string_view, 6> kStateNames = {"waiting", "downloading", "paused",
                                                         "done",    "failed",      "protected"};

// One cell of the part bar: integers are narrowed straight to 32 bits, other numbers by way of a
// 64-bit real. A value that does not fit becomes 0.0 rather than an infinity.
json::Result<float> read_cell(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Number) return std::unexpected(json::invalid_type(r, "f32"));
  auto n = json::read_number(r);
  if (!n) return std::unexpected(n.error());
  if (const auto* d = std::get_if<double>(&*n)) return finite_or_zero(static_cast<float>(*d));
  return std::visit([](auto v) { return static_cast<float>(v); }, *n);
}

json::Result<std::vector<float>> read_cells(json::Reader& r) {
  return json::read_list<float>(r, read_cell);
}

const std::array<json::Field<Job>, 25> kJobFields = {{
    {"id", true, json::read_into<&Job::id, json::read_u64>},
    {"how", true, json::read_into<&Job::how, json::read_text>},
    {"kind", true, json::read_into<&Job::kind, json::read_text>},
    {"url", true, json::read_into<&Job::url, json::read_text>},
    {"title", true, json::read_into<&Job::title, json::read_text>},
    {"group", true, json::read_into<&Job::group, json::read_text>},
    {"site", true, json::read_into<&Job::site, json::read_text>},
    {"folder", true, json::read_into<&Job::folder, json::read_text>},
    {"name", true, json::read_into<&Job::name, json::read_text>},
    {"ext", true, json::read_into<&Job::ext, json::read_text>},
    {"height", false, json::read_into<&Job::height, json::read_u32>},
    {"languages", false, json::read_into<&Job::languages, json::read_text_list>},
    {"subtitles", false, json::read_into<&Job::subtitles, json::read_text_list>},
    {"state", true, json::read_into<&Job::state, read_job_state>},
    {"error", false, json::read_into<&Job::error, json::read_text>},
    {"saved", false, json::read_into<&Job::saved, json::read_text>},
    {"done", false, json::read_into<&Job::done, json::read_u64>},
    {"total", false, json::read_into<&Job::total, json::read_u64>},
    {"speed", false, json::read_into<&Job::speed, json::read_f64>},
    {"eta", false, json::read_into<&Job::eta, json::read_f64>},
    {"parts", false, json::read_into<&Job::parts, read_cells>},
    {"connections", false, json::read_into<&Job::connections, json::read_u64>},
    {"phase", false, json::read_into<&Job::phase, json::read_text>},
    {"added", true, json::read_into<&Job::added, json::read_u64>},
    {"finished", false, json::read_into<&Job::finished, json::read_u64>},
}};

// The object form also holds the working folder, which lists written before it lack.
const std::array<json::Field<Job>, 26> kJobObjectFields = [] {
  std::array<json::Field<Job>, 26> fields{};
  std::copy(kJobFields.begin(), kJobFields.end(), fields.begin());
  fields[25] = {"work_folder", false, json::read_into<&Job::work_folder, json::read_text>};
  return fields;
}();

void write_texts(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

std::vector<float> bar_from_fraction(float fraction) {
  std::vector<float> cells(kBarCells);
  const float filled = fraction * static_cast<float>(kBarCells);
  for (size_t c = 0; c < kBarCells; ++c) {
    cells[c] = std::clamp(filled - static_cast<float>(c), 0.0f, 1.0f);
  }
  return cells;
}

std::vector<float> full_part_bar() {
  return std::vector<float>(kBarCells, 1.0f);
}

std::string_view job_state_name(JobState s) {
  return kStateNames[static_cast<size_t>(s)];
}

json::Result<JobState> job_state_index(std::string_view name) {
  for (size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<JobState>(i);
  }
  return std::unexpected(json::Error{
      "unknown variant `" + std::string(name) +
      "`, expected one of `waiting`, `downloading`, `paused`, `done`, `failed`, `protected`"});
}

json::Result<JobState> read_job_state(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::String) {
    auto s = r.string();
    if (!s) return std::unexpected(s.error());
    auto st = job_state_index(*s);
    if (!st) return std::unexpected(r.error(st.error().message));
    return st;
  }
  if (*kind != json::Kind::Object) return std::unexpected(json::invalid_type(r, "enum JobState"));
  // The object form of a unit variant: exactly one member, its name, with the value null.
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error("expected value"));
  auto st = job_state_index(**key);
  if (!st) return std::unexpected(r.error(st.error().message));
  auto value = r.peek();
  if (!value) return std::unexpected(value.error());
  if (*value != json::Kind::Null) return std::unexpected(json::invalid_type(r, "unit variant"));
  if (auto n = r.null(); !n) return std::unexpected(n.error());
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error("expected `}`"));
  return st;
}

json::Result<Job> read_job(json::Reader& r) {
  if (const auto kind = r.peek(); kind && *kind == json::Kind::Object) {
    return json::read_record(r, "Job", kJobObjectFields);
  }
  return json::read_record(r, "Job", kJobFields);
}

JobWay Job::way() const {
  return how == "file" ? JobWay::PlainFile : JobWay::Site;
}

void Job::set_way(JobWay way) {
  how = way == JobWay::PlainFile ? "file" : "site";
}

void write_job(json::Writer& w, const Job& j, bool saved_form) {
  w.begin_object();
  w.key("id"), w.uint(j.id);
  w.key("how"), w.string(j.how);
  w.key("kind"), w.string(j.kind);
  w.key("url"), w.string(j.url);
  w.key("title"), w.string(j.title);
  w.key("group"), w.string(j.group);
  w.key("site"), w.string(j.site);
  w.key("folder"), w.string(j.folder);
  w.key("name"), w.string(j.name);
  w.key("ext"), w.string(j.ext);
  w.key("height"), w.uint(j.height);
  w.key("languages"), write_texts(w, j.languages);
  w.key("subtitles"), write_texts(w, j.subtitles);
  w.key("state"), w.string(job_state_name(j.state));
  w.key("error"), w.string(j.error);
  w.key("saved"), w.string(j.saved);
  w.key("done"), w.uint(j.done);
  w.key("total"), w.uint(j.total);
  w.key("speed"), w.real(j.speed);
  w.key("eta"), w.real(j.eta);
  w.key("parts");
  w.begin_array();
  for (float c : j.parts) w.real(c);
  w.end_array();
  w.key("connections"), w.uint(j.connections);
  w.key("phase"), w.string(j.phase);
  w.key("added"), w.uint(j.added);
  w.key("finished"), w.uint(j.finished);
  if (saved_form && !j.work_folder.empty()) w.key("work_folder"), w.string(j.work_folder);
  w.end_object();
}

std::string job_to_json(const Job& job) {
  std::string out;
  out.reserve(512);
  json::Writer w(out);
  write_job(w, job);
  return out;
}

std::string jobs_to_json(std::span<const Job> jobs) {
  std::string out;
  out.reserve(64 + jobs.size() * 512);
  json::Writer w(out);
  w.begin_array();
  for (const auto& j : jobs) write_job(w, j);
  w.end_array();
  return out;
}

}  // namespace zuvant
