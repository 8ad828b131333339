// What the end of a job task does to the files of its job.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/job.h"

namespace zuvant {

// True for yt-dlp's own leftovers of a job named `job_name`: names that begin with the job's name
// and a dot and end in ".part" or ".ytdl" or hold ".part-Frag". A plain download's ".zuvant-part"
// and ".zuvant-state" files and unrelated names such as "clip.part1.rar" are never among them.
bool is_leftover_file(std::string_view file_name, std::string_view job_name);

// Removes the leftovers of a failed job from its folder; failures are ignored.
void remove_leftovers(const Job& job);

// The value of the first "Referer" header of the job (any letter case), or the empty text.
std::string job_referer(const Job& job);

// Marks a finished file with where it came from: the attributes "user.xdg.origin.url" (the job's
// link without user name and password) and "user.xdg.referrer.url" (when there is a referer).
// A file system without extended attributes is passed over silently.
void write_download_mark(const Job& job, const std::filesystem::path& file);

}  // namespace zuvant
