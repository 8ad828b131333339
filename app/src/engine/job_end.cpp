/*
 * Handles the files of a job at the end of its task: it checks and locates a site job's working
 * folder, removes that folder, and tags a finished file with its origin and referer as extended
 * attributes. is_work_folder_name guards work_folder_path, which remove_work_folder goes through,
 * so a recorded name of any other form is never removed. write_download_mark takes the referer
 * from the job's in-memory headers.
 */
#include "engine/job_end.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/xattr.h"
#include "util/text.h"
#include "util/url.h"

namespace zuvant {

namespace {

// Line breaks would let a link forge what a reader of the attribute takes for another value.
std::string without_line_breaks(std::string_view s) {
  // Every CR and LF byte is dropped and every other byte is kept as it is.
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

bool is_work_folder_name(std::string_view name) {
  // The length must be the prefix plus exactly six. ".zuvant-job-a1B2c3" passes, while a slash or
  // dot among the six fails, so the name can never hold a separator or "..".
  if (!name.starts_with(kWorkFolderPrefix) || name.size() != kWorkFolderPrefix.size() + 6) {
    return false;
  }
  return std::all_of(name.begin() + kWorkFolderPrefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::optional<std::filesystem::path> work_folder_path(const Job& job) {
  if (!is_work_folder_name(job.work_folder)) return std::nullopt;
  const auto folder = path_from_text(job.folder);
  // An empty folder would make the joined path just the bare name, relative to the current
  // directory.
  if (!folder || folder->empty()) return std::nullopt;
  return *folder / job.work_folder;
}

bool remove_work_folder(const Job& job) {
  const auto path = work_folder_path(job);
  // A job without a valid working folder counts as already removed.
  if (!path) return true;
  // The parent is the job's folder, because the name is a single component.
  return remove_folder_tree(path->parent_path(), job.work_folder);
}

std::string job_referer(const Job& job) {
  for (const auto& [name, value] : job.headers) {
    if (ascii_iequal(name, "referer")) return value;
  }
  return {};
}

void write_download_mark(const Job& job, const std::filesystem::path& file) {
  const auto url = parse_url(job.url);
  // A link that does not parse is written as it stands.
  const std::string origin = url ? url->href_without_credentials() : job.url;
  // When the first attribute cannot be set, the referer is not tried either.
  if (!set_file_attribute(file, "user.xdg.origin.url", without_line_breaks(origin))) return;
  const std::string referer = job_referer(job);
  if (!referer.empty()) {
    set_file_attribute(file, "user.xdg.referrer.url", without_line_breaks(referer));
  }
}

}  // namespace zuvant
