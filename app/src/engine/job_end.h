// What the end of a job task does to the files of its job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/job.h"

namespace zuvant {

// The working folder of a site job's runs is named with this and six letters or digits.
inline constexpr std::string_view kWorkFolderPrefix = ".zuvant-job-";

// Whether `name` has the form of a working folder's name: one plain component, the prefix and six
// letters or digits. A record of another form (a hand-edited list) names nothing of the job's.
bool is_work_folder_name(std::string_view name);

// The job's working folder: its folder joined with the recorded name; nothing when it has none or
// the record is not of the form above.
std::optional<std::filesystem::path> work_folder_path(const Job& job);

// Removes the job's working folder with everything in it: what its runs wrote and nothing else.
// True once it is gone, or when the job has none.
bool remove_work_folder(const Job& job);

// The value of the first "Referer" header of the job (any letter case), or the empty text.
std::string job_referer(const Job& job);

// Marks a finished file with where it came from: the attributes "user.xdg.origin.url" (the job's
// link without user name and password) and "user.xdg.referrer.url" (when there is a referer).
// A file system without extended attributes is passed over silently.
void write_download_mark(const Job& job, const std::filesystem::path& file);

}  // namespace zuvant
