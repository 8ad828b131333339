/*
 * Builds the shared engine at start-up. create_engine picks the folders, sweeps leftover cookie
 * files, makes the data folder and loads the saved jobs and settings. It then builds the HTTP
 * client, finds the external tools and fills a fresh Engine with all of them.
 */
#include "core/setup.h"

#include "engine/tools.h"
#include "net/http_client.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace zuvant {

void sweep_cookie_files(const std::filesystem::path& dir) {
  for (const auto& name : list_folder(dir).value_or(std::vector<std::string>{})) {
    // Files only: a folder of that name stays.
    if (name.starts_with("cookies-")) remove_file(dir / name);
  }
}

Settings default_settings(const std::filesystem::path& base_download_dir) {
  // Downloads go by default into a "Zuvant" folder inside the base download folder.
  return Settings{path_text(base_download_dir / "Zuvant"), 16, 3};
}

Tools locate_tools(const Env& env) {
  const auto program = current_exe();
  Tools tools;
  tools.ytdlp = find_tool("yt-dlp", env, program);
  // Only the folder that holds ffmpeg is kept, not the program's own path.
  if (auto ffmpeg = find_tool("ffmpeg", env, program)) tools.ffmpeg = ffmpeg->parent_path();
  return tools;
}

std::expected<std::shared_ptr<Engine>, std::string> create_engine(const Env& env) {
  const auto base = base_download_dir(env);
  const auto dir = data_dir(env);
  sweep_cookie_files(dir);
  make_private_dir(dir);

  auto jobs = load_jobs(dir);
  const Settings defaults = default_settings(base);
  Settings settings = load_settings(dir, defaults);
  const uint64_t next_id = next_job_id(jobs);

  auto client = HttpClient::create(
      HttpClient::Options{std::string(kUserAgent), std::chrono::seconds(20), 32});
  // No engine is made when the client fails, and the returned text carries the client's reason.
  if (!client) return std::unexpected("http client: " + client.error());
  Tools tools = locate_tools(env);

  auto engine = Engine::make();
  engine->data_dir = dir;
  engine->ytdlp = std::move(tools.ytdlp);
  engine->ffmpeg = std::move(tools.ffmpeg);
  engine->client = std::move(*client);
  *engine->jobs.lock() = std::move(jobs);
  *engine->settings.lock() = std::move(settings);
  engine->next_id = next_id;
  // Marked changed so that the tick loop's first pass rebuilds the list and sends the loaded jobs
  // to the page.
  engine->changed = true;
  return engine;
}

}  // namespace zuvant
