// Turning a hand-over into waiting jobs: naming, folders, hosts and cookies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/incoming.h"

namespace zuvant {

// Adds one waiting job per taken link of the hand-over, saves and schedules; the number added.
// Links that are not http:// or https:// and links that an unfinished job holds are skipped.
// Each job gets a name that no job of the list and no entry has in its folder: the base name,
// else the first free "base (k)" from k = 2 on.
uint64_t add_incoming(Engine& engine, Incoming incoming);

// A text made safe as one file or folder name, without control characters, direction controls
// or characters that show nothing (but with the joiners and selectors inside emoji): never empty,
// at most 120 characters and 200 bytes (before a "Download " prefix for reserved device names).
std::string clean_file_name(std::string_view text);

// The link's host without leading "www."; empty when the link has no host.
std::string site_host(std::string_view link);

// The cookies that a browser would send to `host` (the link's own host, as the URL parser gives
// it): a host-only cookie when its domain (leading dots removed) is exactly the host, any other
// when that domain is the host or a parent domain of it.
std::vector<Cookie> cookies_for_host(std::span<const Cookie> cookies, std::string_view host);

// The extension of a job from the one offered: leading dots removed, lower case; "bin" when it is
// longer than 8 bytes or holds anything but ASCII letters and digits.
std::string job_extension(std::string_view offered);

// A title without its leading track number ("07 - Song" gives "Song").
std::string strip_track_number(std::string_view title);

}  // namespace zuvant
