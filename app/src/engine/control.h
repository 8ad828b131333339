// Job control: pause, resume, remove, the scheduler, the end of a run, and progress reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace zuvant {

// One progress report of a plain-file download.
struct HttpProgress {
  std::vector<float> parts;  // the part bar (kBarCells cells)
  uint64_t done = 0;
  uint64_t total = 0;  // 0 when the size is not known
  double speed = 0.0;  // bytes per second
  uint64_t connections = 0;
};

// What a site download is at: its first stream, its second, or joining them (or converting).
enum class SitePhase : uint8_t { Video, Audio, Joining };

// The job's "phase" text of a phase.
std::string_view site_phase_name(SitePhase phase);

// One progress report of a site download.
struct SiteProgress {
  SitePhase phase = SitePhase::Video;
  uint64_t done = 0;
  uint64_t total = 0;
  double speed = 0.0;
  double eta = 0.0;
  uint64_t fragment_index = 0;
  uint64_t fragment_count = 0;  // 0 when the stream is not fragmented
};

// Each of these saves the list once (resuming runs the scheduler instead), however many jobs it
// changes; an id that matches no job changes nothing.
void pause_job(Engine& engine, uint64_t id);
void resume_job(Engine& engine, uint64_t id);
void remove_job(Engine& engine, uint64_t id);
void pause_jobs(Engine& engine, std::span<const uint64_t> ids);
void resume_jobs(Engine& engine, std::span<const uint64_t> ids);
void remove_jobs(Engine& engine, std::span<const uint64_t> ids);

// Starts waiting jobs in list order up to the "at the same time" limit, each on its own thread.
void start_waiting_jobs(Engine& engine);

// A progress report changes the figures of its job only, and names the job in
// `engine.progressed`.
void update_progress(Engine& engine, uint64_t id, HttpProgress progress);
void set_site_progress(Engine& engine, uint64_t id, uint64_t connections, SiteProgress progress);

// The text that ends a download which an exception stopped; called inside a catch block.
std::string unexpected_error_text();

}  // namespace zuvant
