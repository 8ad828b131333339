#include "engine/job_end.h"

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

bool is_leftover_file(std::string_view file_name, std::string_view job_name) {
  if (file_name.size() <= job_name.size() || !file_name.starts_with(job_name) ||
      file_name[job_name.size()] != '.') {
    return false;
  }
  return file_name.ends_with(".part") || file_name.ends_with(".ytdl") ||
         file_name.find(".part-Frag") != std::string_view::npos;
}

void remove_leftovers(const Job& job) {
  const auto folder = path_from_text(job.folder);
  if (!folder || job.name.empty()) return;
  for (const auto& raw : list_folder(*folder).value_or(std::vector<std::string>{})) {
    if (!is_leftover_file(lossy_utf8(raw), job.name)) continue;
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
