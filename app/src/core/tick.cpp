#include "core/tick.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread.h"

namespace zuvant {

bool JobListText::update(Engine& engine) {
  // Under the lock: for each job of the list, the index of its unchanged entry, and a copy of
  // each job that is new or changed.
  std::vector<size_t> kept;
  std::vector<std::pair<size_t, Job>> copies;
  bool in_place = made_;
  {
    auto jobs = engine.jobs.lock();
    kept.resize(jobs->size(), SIZE_MAX);
    in_place = in_place && jobs->size() == entries_.size();
    for (size_t i = 0; i < jobs->size(); ++i) {
      const Job& job = (*jobs)[i];
      size_t at = i;
      if (at >= entries_.size() || entries_[at].job.id != job.id) {
        const auto found = by_id_.find(job.id);
        at = found == by_id_.end() ? SIZE_MAX : found->second;
        in_place = false;
      }
      if (at != SIZE_MAX && entries_[at].job == job) {
        kept[i] = at;
      } else {
        copies.emplace_back(i, job);
      }
    }
  }
  if (in_place && copies.empty()) return false;
  made_ = true;

  // The common case, jobs changed where they stand: only their entries are made anew.
  if (in_place) {
    for (auto& [i, job] : copies) {
      entries_[i].json = std::make_shared<const std::string>(job_to_json(job));
      entries_[i].job = std::move(job);
    }
    return true;
  }

  std::vector<Entry> entries(kept.size());
  // Where each kept entry went: a second job of the same id and content takes a copy.
  std::vector<size_t> moved_to(entries_.size(), SIZE_MAX);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] == SIZE_MAX) continue;
    if (moved_to[kept[i]] != SIZE_MAX) {
      entries[i] = entries[moved_to[kept[i]]];
    } else {
      entries[i] = std::move(entries_[kept[i]]);
      moved_to[kept[i]] = i;
    }
  }
  for (auto& [i, job] : copies) {
    entries[i].key = std::to_string(job.id);
    entries[i].json = std::make_shared<const std::string>(job_to_json(job));
    entries[i].job = std::move(job);
  }
  entries_ = std::move(entries);
  by_id_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) by_id_.emplace(entries_[i].job.id, i);
  return true;
}

std::vector<shell::ListItem> JobListText::items() const {
  std::vector<shell::ListItem> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.key, e.json});
  return out;
}

void TickLoop::pass() {
  // The engine's flag is a hint: a pass whose list is the same as the last one sends nothing.
  if (engine_->changed.exchange(false) && list_.update(*engine_)) {
    app_.emit_list("jobs", list_.items());
  }
  ++passes_;
  if (passes_ % 4 == 0) read_inbox_(*engine_);
  if (passes_ % 40 == 0) save_jobs(*engine_);
}

std::expected<std::unique_ptr<TickThread>, SystemError> TickThread::start(
    shell::App& app, std::shared_ptr<Engine> engine, std::function<void(Engine&)> read_inbox,
    std::chrono::milliseconds period) {
  std::unique_ptr<TickThread> tick(new TickThread);
  try {
    tick->thread_ = std::thread(&TickThread::run, tick.get(),
                                TickLoop(app, std::move(engine), std::move(read_inbox)), period);
  } catch (const std::system_error& e) {
    return std::unexpected(SystemError{e.code().value()});
  }
  return tick;
}

void TickThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_asked_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TickThread::run(TickLoop loop, std::chrono::milliseconds period) {
  name_this_thread("tick loop");
  try {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (stop_asked_.wait_for(lock, period, [&] { return stopping_; })) return;
      }
      loop.pass();
    }
  } catch (const std::exception& e) {
    // A programming error: the loop ends, loudly.
    std::fprintf(stderr, "Zuvant Downloader: unexpected error in the tick loop: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Zuvant Downloader: unexpected error in the tick loop\n");
  }
}

}  // namespace zuvant
