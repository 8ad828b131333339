/*
 * Checks engine start-up from the environment and saved files. create_engine picks and creates the
 * data folder, sweeps leftover cookie files, loads jobs and settings, and builds the client.
 * locate_tools and default_settings are tested on their own. Each test builds a fake environment
 * so that data, home and search paths point into a temporary folder.
 */
#include "core/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::fake_env;
using test::TempDir;
using test::write_text;

// Only regular files whose names start with "cookies-" are removed, including the bare prefix. A
// name that merely contains it, other files, and a folder with the prefix all stay.
TEST(Setup, CookieFilesAreSweptAndNothingElse) {
  TempDir dir;
  write_text(dir / "cookies-7.txt", "x");
  write_text(dir / "cookies-", "x");
  write_text(dir / "my-cookies-1.txt", "x");
  write_text(dir / "downloads.json", "[]");
  std::filesystem::create_directory(dir / "cookies-folder");
  sweep_cookie_files(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "cookies-7.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cookies-"));
  EXPECT_TRUE(std::filesystem::exists(dir / "my-cookies-1.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "downloads.json"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cookies-folder"));
  sweep_cookie_files(dir / "missing");  // nothing to list: no effect
}

TEST(Setup, EngineFromSavedFiles) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directory(data);
  write_text(data / "cookies-3.txt", "x");
  // Builds one saved job entry with every field. Only id and state vary; speed 50.5 and done 7
  // show what loading resets and what it keeps.
  const auto job = [](int id, const char* state) {
    return "{\"id\":" + std::to_string(id) +
           ",\"how\":\"file\",\"kind\":\"file\",\"url\":\"http://h/"
           "\",\"title\":\"\",\"group\":\"\","
           "\"site\":\"\",\"folder\":\"\",\"name\":\"\",\"ext\":\"\",\"state\":\"" +
           state + "\",\"speed\":50.5,\"done\":7,\"added\":1}";
  };
  write_text(data / "downloads.json",
             "[" + job(3, "downloading") + "," + job(9, "waiting") + "," + job(4, "done") + "]");
  write_text(data / "settings.json", R"({"folder":"/dl","connections":0,"at_once":500})");

  // Loading turns the downloading job 3 into Paused, resets its speed to 0 and keeps its done
  // count of 7. Job 9 stays Waiting. next_id becomes one past the highest id: ids 3, 9 and 4 give
  // 10.
  auto engine =
      create_engine(fake_env({{"ZUVANT_DATA_DIR", data.string()}, {"HOME", dir.path().string()}}));
  ASSERT_TRUE(engine) << engine.error();
  Engine& e = **engine;
  EXPECT_EQ(e.data_dir, data);
  // The cookie file in the data folder is swept during start-up.
  EXPECT_FALSE(std::filesystem::exists(data / "cookies-3.txt"));
  {
    auto jobs = e.jobs.lock();
    ASSERT_EQ(jobs->size(), 3u);
    EXPECT_EQ((*jobs)[0].state, JobState::Paused);
    EXPECT_EQ((*jobs)[0].speed, 0.0);
    EXPECT_EQ((*jobs)[0].done, 7u);
    EXPECT_EQ((*jobs)[1].state, JobState::Waiting);
  }
  EXPECT_EQ(e.next_id.load(), 10u);
  EXPECT_TRUE(e.changed.load());
  // Loaded values are used as they are, without limits.
  EXPECT_EQ(e.settings.lock()->connections, 0u);
  EXPECT_EQ(e.settings.lock()->at_once, 500u);
  ASSERT_TRUE(e.client);
  EXPECT_EQ(e.client->options().user_agent.size(), 107u);
  EXPECT_EQ(e.client->options().connect_timeout, std::chrono::seconds(20));
}

TEST(Setup, DefaultsAndANewPrivateDataFolder) {
  TempDir dir;
  // Without ZUVANT_DATA_DIR, the data folder is "Zuvant Downloader" under XDG_DATA_HOME, created
  // with mode 0700 so only its owner can use it.
  const auto data = dir / "share" / "Zuvant Downloader";
  // Settings without "at_once" give all three defaults, the folder inside the base folder.
  auto engine = create_engine(fake_env({{"XDG_DATA_HOME", (dir / "share").string()},
                                        {"HOME", dir.path().string()},
                                        {"ZUVANT_DOWNLOADS", (dir / "dl").string()}}));
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->data_dir, data);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*engine)->next_id.load(), 1u);
  EXPECT_TRUE((*engine)->jobs.lock()->empty());

  write_text(data / "settings.json", R"({"folder":"/x","connections":8})");
  auto again = create_engine(fake_env({{"XDG_DATA_HOME", (dir / "share").string()},
                                       {"HOME", dir.path().string()},
                                       {"ZUVANT_DOWNLOADS", (dir / "dl").string()}}));
  ASSERT_TRUE(again);
  const Settings s = *(*again)->settings.lock();
  // Because at_once is missing, the saved folder and connections 8 are discarded too: the folder
  // becomes Zuvant under ZUVANT_DOWNLOADS, with connections 16 and at_once 3.
  EXPECT_EQ(s.folder, (dir / "dl" / "Zuvant").string());
  EXPECT_EQ(s.connections, 16u);
  EXPECT_EQ(s.at_once, 3u);
}

// An empty "ZUVANT_DATA_DIR" is test mode with the usual data folder: cookie files in the folder
// that the program was started from are none of its business.
TEST(Setup, EmptyDataFolderVariableLeavesTheWorkingFolderAlone) {
  TempDir dir;
  const auto work = dir / "work";
  std::filesystem::create_directory(work);
  write_text(work / "cookies-1.txt", "mine");
  const auto before = std::filesystem::current_path();
  // The working folder is changed only around the create_engine call and restored before any
  // assertion, so a failed check cannot leave later tests running in it.
  std::filesystem::current_path(work);
  auto engine = create_engine(fake_env({{"ZUVANT_DATA_DIR", ""},
                                        {"XDG_DATA_HOME", (dir / "share").string()},
                                        {"HOME", dir.path().string()}}));
  std::filesystem::current_path(before);
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->data_dir, dir / "share" / "Zuvant Downloader");
  EXPECT_TRUE(std::filesystem::exists(work / "cookies-1.txt"));
}

TEST(Setup, ToolsFromPath) {
  TempDir dir;
  const auto bin = dir / "bin";
  const auto other = dir / "other";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(other);
  for (const auto& p : {bin / "yt-dlp", other / "ffmpeg"}) {
    write_text(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // PATH is searched in its given order: yt-dlp is found in bin and ffmpeg in other.
  const Tools found = locate_tools(
      fake_env({{"PATH", bin.string() + ":" + other.string()}, {"HOME", dir.path().string()}}));
  EXPECT_EQ(found.ytdlp, bin / "yt-dlp");
  // For ffmpeg the folder is kept, not the file.
  EXPECT_EQ(found.ffmpeg, other);

  // With no PATH variable, both tools are absent.
  const Tools none = locate_tools(fake_env({{"HOME", dir.path().string()}}));
  EXPECT_EQ(none.ytdlp, std::nullopt);
  EXPECT_EQ(none.ffmpeg, std::nullopt);
}

TEST(Setup, DefaultFolderTextReplacesInvalidBytes) {
  // The default folder is the home folder plus /Zuvant, with a byte that is not valid UTF-8
  // replaced in the text.
  EXPECT_EQ(default_settings("/home/\xFF").folder, "/home/\xEF\xBF\xBD/Zuvant");
}

}  // namespace
}  // namespace zuvant
