// What the end of a job task does to the files of its job.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "engine/job.h"

namespace zuvant {

// True when yt-dlp may have made the file for a job named `job_name`: the name, then "." and
// dot-separated pieces (an extension, a format id such as "f137", "temp", a language code,
// "part", ...), none of them empty or holding a space. Bytes are compared, letter case counts.
bool is_job_file(std::string_view file_name, std::string_view job_name);

// True for the leftovers of a failed job named `job_name` among its files (above): the partial
// files, whose last piece is "part", "ytdl" or "part-Frag" and a number; the intermediate files,
// which have a "temp" piece; and, when the job converts what it downloads (`converts`), the
// files of one piece, which are the source and the unfinished result of the conversion. A plain
// download's ".zuvant-part" and ".zuvant-state" files are never among them.
bool is_leftover_file(std::string_view file_name, std::string_view job_name, bool converts);

// Whether the job has yt-dlp convert what it downloads (a site job for an audio file).
bool converts_download(const Job& job);

// Removes the leftovers of a failed job from its folder, but never a file of another job: one
// that is also a file of a name in `other_names` (the names of the folder's other jobs) at least
// as long as the job's own, since the longer of two matching names owns the file. Failures are
// ignored.
void remove_leftovers(const Job& job, std::span<const std::string> other_names);

// The value of the first "Referer" header of the job (any letter case), or the empty text.
std::string job_referer(const Job& job);

// Marks a finished file with where it came from: the attributes "user.xdg.origin.url" (the job's
// link without user name and password) and "user.xdg.referrer.url" (when there is a referer).
// A file system without extended attributes is passed over silently.
void write_download_mark(const Job& job, const std::filesystem::path& file);

}  // namespace zuvant
