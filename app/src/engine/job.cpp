#include "engine/job.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <type_traits>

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

// A value in the form that the key table writes it: a state by its name, a list as an array.
template <class V>
void write_value(json::Writer& w, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<V, JobState>) {
    w.string(job_state_name(v));
  } else if constexpr (std::is_floating_point_v<V>) {
    w.real(v);
  } else if constexpr (std::is_integral_v<V>) {
    w.uint(v);
  } else {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
}

// One key of the job record, for both directions: how it is read and how it is written.
struct JobKey {
  std::string_view name;
  bool required;
  // Only in the object form of "downloads.json", and only when set: read from objects alone (lists
  // written before the key lack it), written in the saved form alone, when not empty.
  bool saved_only;
  json::Result<void> (*read)(json::Reader&, Job&);
  void (*write)(json::Writer&, const Job&);
  bool (*empty)(const Job&);
};

template <auto Member>
void write_member(json::Writer& w, const Job& j) {
  write_value(w, j.*Member);
}

// Whether a member holds nothing: only texts and lists can.
template <auto Member>
bool member_empty(const Job& j) {
  if constexpr (requires { (j.*Member).empty(); }) {
    return (j.*Member).empty();
  } else {
    return false;
  }
}

template <auto Member, auto Read>
constexpr JobKey job_key(std::string_view name, bool required, bool saved_only = false) {
  return {name,
          required,
          saved_only,
          json::read_into<Member, Read>,
          write_member<Member>,
          member_empty<Member>};
}

// The keys in the order of the array form and of every written object; the saved-only keys last.
constexpr std::array<JobKey, 26> kJobKeys = {{
    job_key<&Job::id, json::read_u64>("id", true),
    job_key<&Job::how, json::read_text>("how", true),
    job_key<&Job::kind, json::read_text>("kind", true),
    job_key<&Job::url, json::read_text>("url", true),
    job_key<&Job::title, json::read_text>("title", true),
    job_key<&Job::group, json::read_text>("group", true),
    job_key<&Job::site, json::read_text>("site", true),
    job_key<&Job::folder, json::read_text>("folder", true),
    job_key<&Job::name, json::read_text>("name", true),
    job_key<&Job::ext, json::read_text>("ext", true),
    job_key<&Job::height, json::read_u32>("height", false),
    job_key<&Job::languages, json::read_text_list>("languages", false),
    job_key<&Job::subtitles, json::read_text_list>("subtitles", false),
    job_key<&Job::state, read_job_state>("state", true),
    job_key<&Job::error, json::read_text>("error", false),
    job_key<&Job::saved, json::read_text>("saved", false),
    job_key<&Job::done, json::read_u64>("done", false),
    job_key<&Job::total, json::read_u64>("total", false),
    job_key<&Job::speed, json::read_f64>("speed", false),
    job_key<&Job::eta, json::read_f64>("eta", false),
    job_key<&Job::parts, read_cells>("parts", false),
    job_key<&Job::connections, json::read_u64>("connections", false),
    job_key<&Job::phase, json::read_text>("phase", false),
    job_key<&Job::added, json::read_u64>("added", true),
    job_key<&Job::finished, json::read_u64>("finished", false),
    job_key<&Job::work_folder, json::read_text>("work_folder", false, true),
}};

// The number of keys before the saved-only ones: the keys of the array form.
constexpr size_t kListKeys = [] {
  size_t n = 0;
  while (n < kJobKeys.size() && !kJobKeys[n].saved_only) ++n;
  return n;
}();
static_assert(std::all_of(kJobKeys.begin() + kListKeys, kJobKeys.end(),
                          [](const JobKey& k) { return k.saved_only; }),
              "the saved-only keys come last");

// The reader's table of the first N keys.
template <size_t N>
constexpr std::array<json::Field<Job>, N> read_fields() {
  std::array<json::Field<Job>, N> fields{};
  for (size_t i = 0; i < N; ++i) {
    fields[i] = {kJobKeys[i].name, kJobKeys[i].required, kJobKeys[i].read};
  }
  return fields;
}

constexpr auto kJobFields = read_fields<kListKeys>();
constexpr auto kJobObjectFields = read_fields<kJobKeys.size()>();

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
  for (const JobKey& k : kJobKeys) {
    if (k.saved_only && (!saved_form || k.empty(j))) continue;
    w.key(k.name);
    k.write(w, j);
  }
  w.end_object();
}

namespace {

// A 64-bit digest built one value at a time; each step mixes the whole state (the finalizer of
// SplitMix64), so that values in another order, or moved from one field to the next, differ.
class Digest {
 public:
  void add(uint64_t v) {
    uint64_t z = state_ ^ (v + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    state_ = z ^ (z >> 31);
  }
  void add(std::string_view s) {
    add(uint64_t{s.size()});
    add(uint64_t{std::hash<std::string_view>{}(s)});
  }
  void add(double d) { add(std::bit_cast<uint64_t>(d)); }
  void add(float f) { add(uint64_t{std::bit_cast<uint32_t>(f)}); }
  void add(const std::vector<std::string>& list) {
    add(uint64_t{list.size()});
    for (const auto& s : list) add(std::string_view(s));
  }
  uint64_t value() const { return state_; }

 private:
  uint64_t state_ = 0x243f6a8885a308d3ULL;
};

}  // namespace

uint64_t page_digest(const Job& j) {
  Digest d;
  d.add(j.id);
  for (const std::string* s : {&j.how, &j.kind, &j.url, &j.title, &j.group, &j.site, &j.folder,
                               &j.name, &j.ext}) {
    d.add(std::string_view(*s));
  }
  d.add(uint64_t{j.height});
  d.add(j.languages);
  d.add(j.subtitles);
  d.add(uint64_t{static_cast<uint8_t>(j.state)});
  d.add(std::string_view(j.error));
  d.add(std::string_view(j.saved));
  d.add(j.done);
  d.add(j.total);
  d.add(j.speed);
  d.add(j.eta);
  d.add(uint64_t{j.parts.size()});
  for (float c : j.parts) d.add(c);
  d.add(j.connections);
  d.add(std::string_view(j.phase));
  d.add(j.added);
  d.add(j.finished);
  return d.value();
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
