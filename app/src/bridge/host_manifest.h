// The native-messaging host manifest, through which the browsers find the program and know
// which extension may start it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace zuvant {

// The program's application identifier, also its host name for the browsers.
inline constexpr std::string_view kHostName = "com.zuvant.downloader";
inline constexpr std::string_view kHostManifestName = "com.zuvant.downloader.json";

// The manifest for the program file at `program`, in the JSON writer's pretty form. Parts of
// the path that are not valid UTF-8 are written as U+FFFD.
std::string native_host_manifest(const std::filesystem::path& program);

// The folders in which Google Chrome, Microsoft Edge, Brave and Chromium (in that order) look
// for the manifests of the user's native-messaging hosts; none without a configuration folder.
std::vector<std::filesystem::path> browser_host_dirs(const Env& env);

// Writes the manifest into the data folder and then into each browser's folder (made when
// missing), each file replaced atomically. Does nothing in test mode or without a program path;
// when the data folder's copy cannot be written the browsers' are not written either. Failures
// are silent.
void register_native_host(const Env& env, const std::optional<std::filesystem::path>& program);

// The same for this process: its environment and its own program file.
void register_native_host();

}  // namespace zuvant
