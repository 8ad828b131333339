/*
 * Finds which yt-dlp options a given program accepts by running it once per option, and keeps that
 * answer per program path. In options(), the first caller for a path claims a map slot under the
 * mutex, runs ytdlp_accepts outside the lock and publishes the result through a promise. Later
 * callers only wait on the shared future. A failure erases the slot and hands the exception to
 * those waiters.
 */
#include "engine/reader_options.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace zuvant {

std::vector<bool> ytdlp_accepts(const std::filesystem::path& ytdlp,
                                const std::vector<std::string>& options,
                                const std::shared_ptr<ChildRegistry>& children) {
  // A child that could not start keeps an empty slot, so the results stay in step with `options`.
  std::vector<std::optional<ChildProcess>> started;
  for (const auto& option : options) {
    auto child =
        ChildProcess::start(children, ytdlp, {"--ignore-config", option, "--dump-user-agent"},
                            ChildProcess::Output::Discard);
    if (child) {
      started.emplace_back(std::move(*child));
    } else {
      started.emplace_back();
    }
  }
  // One deadline serves all children, since they run at once; a child still running past it has
  // its group stopped and counts as refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<bool> accepted;
  for (auto& child : started) {
    if (!child) {
      accepted.push_back(false);
      continue;
    }
    while (!child->has_exited()) {
      if (std::chrono::steady_clock::now() > deadline) {
        child->stop_group(std::chrono::seconds(1));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto code = child->wait();
    // No exit code, or any code but 0, counts as refused.
    accepted.push_back(code && *code == 0);
  }
  return accepted;
}

SiteReaderOptions SiteReaderCache::options(const std::filesystem::path& ytdlp,
                                           const std::shared_ptr<ChildRegistry>& children) {
  std::promise<SiteReaderOptions> answer;
  std::shared_future<SiteReaderOptions> known;
  bool asks = false;
  {
    std::lock_guard lock(mutex_);
    // The slot is new only for the first caller for this path; that caller fills it with its own
    // promise's future.
    const auto [it, first] = known_.try_emplace(ytdlp);
    if (first) it->second = answer.get_future().share();
    known = it->second;
    asks = first;
  }
  // Another job asks already: its answer, waited for outside the lock.
  if (!asks) return known.get();
  try {
    const auto accepted = ytdlp_accepts(ytdlp, {"--no-plugin-dirs", "--no-quiet"}, children);
    SiteReaderOptions options;
    // The indexes follow the order of the list handed to ytdlp_accepts just above.
    options.no_plugin_dirs = accepted[0];
    options.no_quiet = accepted[1];
    answer.set_value(options);
    return options;
  } catch (...) {
    // Nothing is kept of an answer that failed: the next job asks again.
    {
      std::lock_guard lock(mutex_);
      known_.erase(ytdlp);
    }
    answer.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace zuvant
