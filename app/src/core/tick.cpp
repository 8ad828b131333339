#include "core/tick.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread.h"

namespace zuvant {

bool JobListText::update(Engine& engine) {
  // Under the lock: for each job of the list, the index of its unchanged entry, and a copy of
  // each job that is new or changed, with its digest.
  std::vector<size_t> kept;
  std::vector<Changed> copies;
  bool in_place = made_;
  {
    auto jobs = engine.jobs.lock();
    kept.resize(jobs->size(), SIZE_MAX);
    in_place = in_place && jobs->size() == entries_.size();
    for (size_t i = 0; i < jobs->size(); ++i) {
      const Job& job = (*jobs)[i];
      size_t at = i;
      if (at >= entries_.size() || entries_[at].id != job.id) {
        const auto found = by_id_.find(job.id);
        at = found == by_id_.end() ? SIZE_MAX : found->second;
        in_place = false;
      }
      const uint64_t digest = page_digest(job);
      if (at != SIZE_MAX && entries_[at].digest == digest) {
        kept[i] = at;
      } else {
        copies.push_back({i, digest, job});
      }
    }
  }
  if (in_place && copies.empty()) return false;
  made_ = true;

  // The common case, jobs changed where they stand: only their entries are made anew.
  if (in_place) {
    for (const auto& c : copies) {
      entries_[c.at].digest = c.digest;
      entries_[c.at].json = std::make_shared<const std::string>(job_to_json(c.job));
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
  for (const auto& c : copies) {
    Entry& e = entries[c.at];
    e.id = c.job.id;
    e.digest = c.digest;
    e.key = std::to_string(c.job.id);
    e.json = std::make_shared<const std::string>(job_to_json(c.job));
  }
  entries_ = std::move(entries);
  by_id_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) by_id_.emplace(entries_[i].id, i);
  return true;
}

std::vector<shell::ListItem> JobListText::items() const {
  std::vector<shell::ListItem> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.key, e.json});
  return out;
}

bool JobListText::update_jobs(Engine& engine, std::span<const uint64_t> ids) {
  if (!made_) return update(engine);
  std::vector<Changed> copies;
  bool same_list = true;
  {
    auto jobs = engine.jobs.lock();
    same_list = jobs->size() == entries_.size();
    for (size_t k = 0; same_list && k < ids.size(); ++k) {
      const auto found = by_id_.find(ids[k]);
      if (found == by_id_.end() || (*jobs)[found->second].id != ids[k]) {
        same_list = false;
        break;
      }
      const Job& job = (*jobs)[found->second];
      const uint64_t digest = page_digest(job);
      if (entries_[found->second].digest != digest) copies.push_back({found->second, digest, job});
    }
  }
  if (!same_list) return update(engine);
  for (const auto& c : copies) {
    entries_[c.at].digest = c.digest;
    entries_[c.at].json = std::make_shared<const std::string>(job_to_json(c.job));
  }
  return !copies.empty();
}

void TickLoop::send_changes() {
  // The engine's hints: `changed` for any change of the list, `progressed` for the jobs whose
  // figures moved. A pass whose list is the same as the last one sends nothing.
  const bool changed = engine_->changed.exchange(false);
  const std::vector<uint64_t> progressed = std::exchange(*engine_->progressed.lock(), {});
  const bool differs = changed ? list_.update(*engine_)
                               : !progressed.empty() && list_.update_jobs(*engine_, progressed);
  if (differs) app_.emit_list("jobs", list_.items());
}

void TickLoop::pass() {
  send_changes();
  ++passes_;
  if (passes_ % 4 == 0) read_inbox_(*engine_);
  if (passes_ % 40 == 0) save_jobs(*engine_);
}

void TickWake::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  woken_.notify_one();
}

bool TickWake::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  woken_.wait_until(lock, deadline, [this] { return pending_; });
  const bool woken = pending_;
  pending_ = false;
  return woken;
}

std::expected<std::unique_ptr<TickThread>, SystemError> TickThread::start(
    shell::App& app, std::shared_ptr<Engine> engine, std::function<void(Engine&)> read_inbox,
    std::chrono::milliseconds period, std::shared_ptr<TickWake> wake) {
  std::unique_ptr<TickThread> tick(new TickThread);
  tick->wake_ = std::move(wake);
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
  if (wake_) wake_->wake();
  if (thread_.joinable()) thread_.join();
}

bool TickThread::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void TickThread::run(TickLoop loop, std::chrono::milliseconds period) {
  name_this_thread("tick loop");
  // A programming error in a pass ends the loop, loudly.
  (void)run_reporting_errors("the tick loop", [&] {
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      bool woken = false;
      if (wake_) {
        woken = wake_->wait_until(next);
        if (stopping()) return;
      } else {
        std::unique_lock lock(mutex_);
        if (stop_asked_.wait_until(lock, next, [&] { return stopping_; })) return;
      }
      // Woken before the pass is due: the changes go to the page now, the pass stays due.
      if (woken && std::chrono::steady_clock::now() < next) {
        loop.send_changes();
        continue;
      }
      loop.pass();
      next = std::chrono::steady_clock::now() + period;
    }
  });
}

}  // namespace zuvant
