#include "engine/job_end.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/xattr.h"
#include "util/text.h"
#include "util/url.h"

namespace zuvant {

namespace {

// Line breaks would let a link forge what a reader of the attribute takes for another value.
std::string without_line_breaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

namespace {

// The pieces of the file's name after the job's name and a dot; nothing when the file is not one
// of the job's.
std::optional<std::vector<std::string_view>> job_file_pieces(std::string_view file_name,
                                                             std::string_view job_name) {
  if (job_name.empty() || file_name.size() <= job_name.size() + 1 ||
      !file_name.starts_with(job_name) || file_name[job_name.size()] != '.') {
    return std::nullopt;
  }
  std::vector<std::string_view> pieces;
  std::string_view rest = file_name.substr(job_name.size() + 1);
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    if (piece.empty() || piece.find(' ') != std::string_view::npos) return std::nullopt;
    pieces.push_back(piece);
    if (dot == std::string_view::npos) return pieces;
    rest.remove_prefix(dot + 1);
  }
}

bool is_fragment_piece(std::string_view piece) {
  constexpr std::string_view kFrag = "part-Frag";
  if (!piece.starts_with(kFrag) || piece.size() == kFrag.size()) return false;
  return std::all_of(piece.begin() + kFrag.size(), piece.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_job_file(std::string_view file_name, std::string_view job_name) {
  return job_file_pieces(file_name, job_name).has_value();
}

bool is_leftover_file(std::string_view file_name, std::string_view job_name, bool converts) {
  const auto pieces = job_file_pieces(file_name, job_name);
  if (!pieces) return false;
  const std::string_view last = pieces->back();
  if (last == "part" || last == "ytdl" || is_fragment_piece(last)) return true;
  if (std::find(pieces->begin(), pieces->end(), "temp") != pieces->end()) return true;
  return converts && pieces->size() == 1;
}

bool converts_download(const Job& job) {
  return job.way() == JobWay::Site && job.kind == "audio";
}

void remove_leftovers(const Job& job, std::span<const std::string> other_names) {
  const auto folder = path_from_text(job.folder);
  if (!folder || job.name.empty()) return;
  const bool converts = converts_download(job);
  for (const auto& raw : list_folder(*folder).value_or(std::vector<std::string>{})) {
    const std::string name = lossy_utf8(raw);
    if (!is_leftover_file(name, job.name, converts)) continue;
    const bool anothers = std::any_of(other_names.begin(), other_names.end(), [&](const auto& n) {
      return n.size() >= job.name.size() && is_job_file(name, n);
    });
    if (anothers) continue;
    // Only plain files; a folder of that name is not a leftover of the download.
    const auto path = *folder / raw;
    if (is_plain_file(path)) remove_file(path);
  }
}

std::string job_referer(const Job& job) {
  for (const auto& [name, value] : job.headers) {
    if (ascii_iequal(name, "referer")) return value;
  }
  return {};
}

void write_download_mark(const Job& job, const std::filesystem::path& file) {
  const auto url = parse_url(job.url);
  const std::string origin = url ? url->href_without_credentials() : job.url;
  if (!set_file_attribute(file, "user.xdg.origin.url", without_line_breaks(origin))) return;
  const std::string referer = job_referer(job);
  if (!referer.empty()) {
    set_file_attribute(file, "user.xdg.referrer.url", without_line_breaks(referer));
  }
}

}  // namespace zuvant
