// Start-up of the desktop program up to the shared engine.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "platform/env.h"

namespace zuvant {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0 Safari/537.36";

// Deletes the files in `dir` whose names begin "cookies-" (left over from site downloads that
// did not end). Folders and errors are left alone.
void sweep_cookie_files(const std::filesystem::path& dir);

// The defaults that stand in for an unusable "settings.json".
Settings default_settings(const std::filesystem::path& base_download_dir);

struct Tools {
  std::optional<std::filesystem::path> ytdlp;   // the program
  std::optional<std::filesystem::path> ffmpeg;  // the folder that holds it
};

// Looks up yt-dlp and ffmpeg once for the whole run.
Tools locate_tools(const Env& env);

// Chooses the folders, sweeps old cookie files, makes the data folder, loads the saved files,
// builds the HTTP client and the engine. The error is the text to stop the program with.
std::expected<std::shared_ptr<Engine>, std::string> create_engine(const Env& env);

}  // namespace zuvant
