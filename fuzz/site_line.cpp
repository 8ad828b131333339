// yt-dlp's output lines: a file line, a progress line (JSON after "ZUVANT"), a joining line or
// anything else. Progress values are checked against nlohmann-json's reading of the same JSON:
// whenever it reads the line (within the reader's nesting limit), the report must agree with it.
// The phase only ever goes from "video" to "audio", and never for an audio-only run.
#include <cmath>

#include <nlohmann/json.hpp>

#include "check.h"
#include "engine/sites.h"
#include "util/json_read.h"
#include "util/text.h"

using namespace zuvant;

namespace {

uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

size_t depth(const nlohmann::json& j) {
  size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& v : j) deepest = std::max(deepest, depth(v));
    return deepest + 1;
  }
  return 0;
}

bool same_real(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

void check_line(std::string_view line, bool audio_only) {
  SiteLineState state;
  const auto report = read_site_line(state, line, audio_only);

  if (line.size() >= 10 && line.starts_with("ZUVANTFILE")) {
    FUZZ_CHECK(!report);
    FUZZ_CHECK(state.file == std::string(trim_unicode_space(line.substr(10))));
    return;
  }
  FUZZ_CHECK(!state.file);
  if (line.size() >= 6 && line.starts_with("ZUVANT")) {
    const std::string_view rest = line.substr(6);
    if (report) {
      FUZZ_CHECK(report->phase == state.phase);
      FUZZ_CHECK(state.phase == SitePhase::Video || (state.phase == SitePhase::Audio && !audio_only));
    } else {
      FUZZ_CHECK(state.phase == SitePhase::Video);
    }
    // nlohmann-json passes over a leading byte order mark, which is no JSON.
    // It also takes a NUL byte for the end of its input.
    if (rest.starts_with("\xEF\xBB\xBF") || rest.find('\0') != std::string_view::npos) return;
    const auto oracle = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, false);
    if (oracle.is_discarded() || depth(oracle) > json::Reader::kMaxDepth) return;
    FUZZ_CHECK(report.has_value());
    const auto number = [&](const char* key) {
      if (!oracle.is_object() || !oracle.contains(key) || !oracle[key].is_number()) return 0.0;
      return oracle[key].get<double>();
    };
    const bool finished = oracle.is_object() && oracle.contains("status") &&
                          oracle["status"].is_string() && oracle["status"] == "finished";
    FUZZ_CHECK(state.phase == (finished && !audio_only ? SitePhase::Audio : SitePhase::Video));
    FUZZ_CHECK(report->done == to_u64(number("downloaded_bytes")));
    const double total = number("total_bytes");
    FUZZ_CHECK(report->total == to_u64(total > 0 ? total : number("total_bytes_estimate")));
    FUZZ_CHECK(same_real(report->speed, number("speed")));
    FUZZ_CHECK(same_real(report->eta, number("eta")));
    FUZZ_CHECK(report->fragment_index == to_u64(number("fragment_index")));
    FUZZ_CHECK(report->fragment_count == to_u64(number("fragment_count")));
    return;
  }
  FUZZ_CHECK(state.phase == SitePhase::Video);
  const bool joining = line.find("[Merger]") != std::string_view::npos ||
                       line.find("[ExtractAudio]") != std::string_view::npos ||
                       line.find("[EmbedSubtitle]") != std::string_view::npos;
  FUZZ_CHECK(report.has_value() == joining);
  if (report) {
    FUZZ_CHECK(report->phase == SitePhase::Joining && report->done == 0 && report->total == 0 &&
               report->speed == 0.0 && report->eta == 0.0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto line = fuzz::as_text(data, size);
  check_line(line, false);
  check_line(line, true);
  return 0;
}
