#include "core/tick.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "platform/thread.h"

namespace zuvant {

bool JobListText::update(Engine& engine) {
  // Under the lock: for each job of the list, the index of its unchanged copy, and a copy of each
  // job that is new or changed.
  std::vector<size_t> kept;
  std::vector<std::pair<size_t, Job>> copies;
  bool in_place = made_;
  {
    auto jobs = engine.jobs.lock();
    kept.resize(jobs->size(), SIZE_MAX);
    in_place = in_place && jobs->size() == jobs_.size();
    for (size_t i = 0; i < jobs->size(); ++i) {
      const Job& job = (*jobs)[i];
      size_t at = i;
      if (at >= jobs_.size() || jobs_[at].id != job.id) {
        const auto found = by_id_.find(job.id);
        at = found == by_id_.end() ? SIZE_MAX : found->second;
        in_place = false;
      }
      if (at != SIZE_MAX && jobs_[at] == job) {
        kept[i] = at;
      } else {
        copies.emplace_back(i, job);
      }
    }
  }
  if (in_place && copies.empty()) return false;
  made_ = true;

  // The common case, jobs changed where they stand: only their texts are made anew.
  if (in_place) {
    for (auto& [i, job] : copies) {
      items_[i].json = std::make_shared<const std::string>(job_to_json(job));
      jobs_[i] = std::move(job);
    }
    return true;
  }

  std::vector<Job> jobs(kept.size());
  std::vector<shell::ListItem> items(kept.size());
  // Where each kept job went: a second job of the same id and content takes a copy.
  std::vector<size_t> moved_to(jobs_.size(), SIZE_MAX);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] == SIZE_MAX) continue;
    if (moved_to[kept[i]] != SIZE_MAX) {
      jobs[i] = jobs[moved_to[kept[i]]];
      items[i] = items[moved_to[kept[i]]];
    } else {
      jobs[i] = std::move(jobs_[kept[i]]);
      items[i] = std::move(items_[kept[i]]);
      moved_to[kept[i]] = i;
    }
  }
  for (auto& [i, job] : copies) {
    items[i].key = std::to_string(job.id);
    items[i].json = std::make_shared<const std::string>(job_to_json(job));
    jobs[i] = std::move(job);
  }
  jobs_ = std::move(jobs);
  items_ = std::move(items);
  by_id_.clear();
  for (size_t i = 0; i < jobs_.size(); ++i) by_id_.emplace(jobs_[i].id, i);
  return true;
}

bool JobListText::update_jobs(Engine& engine, std::span<const uint64_t> ids) {
  if (!made_) return update(engine);
  std::vector<std::pair<size_t, Job>> copies;
  bool same_list = true;
  {
    auto jobs = engine.jobs.lock();
    same_list = jobs->size() == jobs_.size();
    for (size_t k = 0; same_list && k < ids.size(); ++k) {
      const auto found = by_id_.find(ids[k]);
      if (found == by_id_.end() || (*jobs)[found->second].id != ids[k]) {
        same_list = false;
      } else if (!(jobs_[found->second] == (*jobs)[found->second])) {
        copies.emplace_back(found->second, (*jobs)[found->second]);
      }
    }
  }
  if (!same_list) return update(engine);
  for (auto& [i, job] : copies) {
    items_[i].json = std::make_shared<const std::string>(job_to_json(job));
    jobs_[i] = std::move(job);
  }
  return !copies.empty();
}

void TickLoop::pass() {
  // The engine's hints: `changed` for any change of the list, `progressed` for the jobs whose
  // figures moved. A pass whose list is the same as the last one sends nothing.
  const bool changed = engine_->changed.exchange(false);
  const std::vector<uint64_t> progressed = std::exchange(*engine_->progressed.lock(), {});
  const bool differs = changed ? list_.update(*engine_)
                               : !progressed.empty() && list_.update_jobs(*engine_, progressed);
  if (differs) app_.emit_list("jobs", list_.items());
  ++passes_;
  if (passes_ % 4 == 0) read_inbox_(*engine_);
  if (passes_ % 40 == 0) save_jobs(*engine_);
}

void start_tick_loop(shell::App& app, std::shared_ptr<Engine> engine,
                     std::function<void(Engine&)> read_inbox, std::chrono::milliseconds period,
                     std::shared_ptr<std::atomic<bool>> stop) {
  std::thread([&app, engine = std::move(engine), read_inbox = std::move(read_inbox), period,
               stop = std::move(stop)]() mutable {
    name_this_thread("tick loop");
    TickLoop loop(app, std::move(engine), std::move(read_inbox));
    try {
      while (!stop || !stop->load()) {
        std::this_thread::sleep_for(period);
        if (stop && stop->load()) break;
        loop.pass();
      }
    } catch (const std::exception& e) {
      // A programming error: the loop ends, loudly.
      std::fprintf(stderr, "Zuvant Downloader: unexpected error in the tick loop: %s\n", e.what());
    }
  }).detach();
}

}  // namespace zuvant
