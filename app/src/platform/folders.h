// The program's folders and clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/env.h"

namespace zuvant {

inline constexpr const char* kDataDirVar = "ZUVANT_DATA_DIR";
inline constexpr const char* kDownloadsVar = "ZUVANT_DOWNLOADS";

// True when "ZUVANT_DATA_DIR" is set (even to the empty text): the program's test mode.
bool test_mode(const Env& env);

// "ZUVANT_DATA_DIR" unchanged when set and not empty, else "Zuvant Downloader" in the user's data
// folder (a relative path when no user data folder can be found). Computed afresh on every call.
std::filesystem::path data_dir(const Env& env);

// The base of the default download folder: "ZUVANT_DOWNLOADS" unchanged when set, else the
// user's download folder, else the data folder.
std::filesystem::path base_download_dir(const Env& env);

// The folder "extension" beside the program file.
std::optional<std::filesystem::path> extension_dir();

// Whole Unix seconds, rounded down; a time before 1970 counts as 0.
uint64_t unix_seconds(std::chrono::system_clock::time_point t);
uint64_t unix_now();

}  // namespace zuvant
