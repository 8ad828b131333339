/*
 * Drives the command layer end to end through run_command and dispatch_command against a real
 * engine whose fetch step is replaced. It checks reply text, rejected arguments, settings limits
 * and folder rules, job state changes, save counts and desktop calls. The Commands fixture puts
 * the engine, a recording FakeDesktop and a fake environment into one CommandContext. Each test
 * adds jobs straight into the engine's locked list and then calls commands by name with JSON
 * argument text. Because the stub fetch keeps a started job running until it is cancelled,
 * TearDown pauses every job and waits for the task pool before the temporary folder goes away.
 */
#include "core/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/folders.h"
#include "engine/control.h"
#include "support/engine.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::make_job;
using test::TempDir;

// Records each desktop request as "open <target>" or "show <path>" in call order, so a test can
// compare the exact list of requests a command made.
class FakeDesktop : public Desktop {
 public:
  void open(const std::string& target) override { calls.push_back("open " + target); }
  void show_in_folder(const std::string& path) override { calls.push_back("show " + path); }
  std::vector<std::string> calls;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::make_engine(dir_ / "data", 0, 16, (dir_ / "dl").string());
    std::filesystem::create_directory(dir_ / "data");
    // Stands in for the real download. It polls the cancel flag every 5 ms for at most 4000
    // rounds, about 20 seconds, and then reports paused, so a started job stays Downloading until
    // something pauses it.
    engine_->fetch_job = [](Engine&, const Job&, const CancelFlag& cancel,
                            uint64_t) -> FetchOutcome {
      for (int i = 0; i < 4000 && !cancel->load(); ++i) std::this_thread::sleep_for(5ms);
      return FetchOutcome::paused();
    };
    context_.engine = engine_;
    context_.desktop = &desktop_;
    // HOME is fixed so that the "~" cases of save_settings expand to a known folder.
    context_.env = test::fake_env(
        {{"ZUVANT_DATA_DIR", (dir_ / "data").string()}, {"HOME", "/home/ann"}});
  }
  void TearDown() override {
    // Pausing cancels the stub fetches. Without it, wait_idle would have to outlast a stub's full
    // 20 seconds and would fail at its 10 second limit.
    for (const auto& j : snapshot_jobs(*engine_)) pause_job(*engine_, j.id);
    EXPECT_TRUE(engine_->tasks.wait_idle(10s));
  }
  shell::Reply call(const std::string& name, const std::string& args = "{}") {
    return run_command(context_, name, args);
  }
  // Only pushes under the list's lock and schedules nothing, so an added job keeps the state it
  // was made with until a command or start_waiting_jobs acts on it.
  void add(Job j) { engine_->jobs.lock()->push_back(std::move(j)); }
  std::vector<JobState> states() {
    std::vector<JobState> out;
    for (const auto& j : snapshot_jobs(*engine_)) out.push_back(j.state);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Engine> engine_;
  FakeDesktop desktop_;
  CommandContext context_;
};

TEST_F(Commands, Rejections) {
  // Command names match exactly, with no case folding or trimming. "[]" counts as a missing key
  // rather than a wrong type. An id must fit an unsigned 64-bit integer, so -1, 1.5, a string,
  // null and 2^64 are all refused. Settings given as an array need exactly three elements.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"List", "{}"}, "Command List not found"},
      {{" list", "{}"}, "Command  list not found"},
      {{"pause", "{}"}, "command pause missing required key id"},
      {{"pause", "[]"}, "command pause missing required key id"},
      {{"reveal", R"({"id":1})"}, "command reveal missing required key open"},
      {{"pause", R"({"id":-1})"},
       "invalid args `id` for command `pause`: invalid value: integer `-1`, expected u64"},
      {{"pause", R"({"id":1.5})"},
       "invalid args `id` for command `pause`: invalid type: floating point `1.5`, expected u64"},
      {{"pause", R"({"id":"7"})"},
       "invalid args `id` for command `pause`: invalid type: string \"7\", expected u64"},
      {{"pause", R"({"id":null})"},
       "invalid args `id` for command `pause`: invalid type: null, expected u64"},
      {{"resume", R"({"id":18446744073709551616})"},
       "invalid args `id` for command `resume`: invalid value: integer `18446744073709551616`, "
       "expected u64"},
      {{"reveal", R"({"id":1,"open":"yes"})"},
       "invalid args `open` for command `reveal`: invalid type: string \"yes\", expected a "
       "boolean"},
      {{"save_settings", R"({"s":{"connections":1,"at_once":1}})"},
       "invalid args `s` for command `save_settings`: missing field `folder`"},
      {{"save_settings", R"({"s":["/x",1]})"},
       "invalid args `s` for command `save_settings`: invalid length 2, expected struct Settings "
       "with 3 elements"},
      {{"save_settings", R"({"s":["/x",1,2,3]})"},
       "invalid args `s` for command `save_settings`: invalid length 4, expected struct Settings "
       "with 3 elements"},
      {{"save_settings", R"({"s":{"folder":"/x","connections":"8","at_once":1}})"},
       "invalid args `s` for command `save_settings`: invalid type: string \"8\", expected u64"},
      {{"add_links", R"({"text":5})"},
       "invalid args `text` for command `add_links`: invalid type: integer `5`, expected a string"},
  };
  const Settings before = *engine_->settings.lock();
  // Every call must fail, and its error must begin with the expected text; only the start of the
  // message is compared.
  for (const auto& [call_args, want] : cases) {
    auto r = call(call_args.first, call_args.second);
    ASSERT_FALSE(r) << call_args.first << " " << call_args.second;
    EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
  }
  // None of the refused save_settings calls may have changed the stored folder.
  EXPECT_EQ(engine_->settings.lock()->folder, before.folder);

  // In a context with no engine, each command that needs one fails with a message naming that
  // command.
  CommandContext no_engine;
  no_engine.env = context_.env;
  for (const char* name : {"list", "reveal", "pause_all"}) {
    EXPECT_EQ(run_command(no_engine, name, "{}"),
              std::unexpected("The download engine is not set up yet for command `" +
                              std::string(name) + "`"));
  }
  // The commands that take no state answer all the same.
  EXPECT_TRUE(run_command(no_engine, "extension_status", "{}"));
}

TEST_F(Commands, ListAndSettingsReplies) {
  Job j = make_job(4, JobState::Done);
  add(j);
  const Job one[] = {j};
  // The list reply is exactly jobs_to_json applied to the engine's jobs.
  EXPECT_EQ(call("list"), jobs_to_json(one));
  *engine_->settings.lock() = Settings{"/d", 0, 100};  // loaded values come back unchanged
  EXPECT_EQ(call("settings"), R"({"folder":"/d","connections":0,"at_once":100})");
}

TEST_F(Commands, SaveSettings) {
  struct Case {
    std::string s;
    std::string folder;
    uint64_t connections, at_once;
  };
  const std::string old = (dir_ / "dl").string();
  // The cases run in order against one engine, and a folder that is refused leaves the previous
  // one in place. After the first case sets /srv/media, the relative "Media", "C:Media",
  // "\\Media", the empty folder and the one holding a NUL byte all leave /srv/media. Likewise,
  // "~bob/films" and "Media/~" keep the "/home/ann/" set just before them. Numbers are clamped:
  // connections 0 becomes 1 and 100 becomes 32, while at_once 0 becomes 1 and 11 becomes 10.
  // Surrounding white space is trimmed and unknown keys such as "x" are ignored.
  const Case cases[] = {
      {R"({"folder":"  /srv/media \u3000","connections":0,"at_once":0})", "/srv/media", 1, 1},
      {R"({"folder":"Media","connections":100,"at_once":11,"x":[1]})", "/srv/media", 32, 10},
      {R"(["C:Media",7,7])", "/srv/media", 7, 7},
      {R"(["\\Media",8,2])", "/srv/media", 8, 2},
      {R"(["",5,3])", "/srv/media", 5, 3},
      {R"(["/a\u0000b",5,3])", "/srv/media", 5, 3},
      // "~" stands for the home folder
      {R"([" ~/Videos ",5,3])", "/home/ann/Videos", 5, 3},
      {R"(["~",5,3])", "/home/ann", 5, 3},
      {R"(["~/",5,3])", "/home/ann/", 5, 3},
      {R"(["~bob/films",5,3])", "/home/ann/", 5, 3},
      {R"(["Media/~",5,3])", "/home/ann/", 5, 3},
      {R"(["/other/",32,10])", "/other/", 32, 10},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call("save_settings", "{\"s\":" + c.s + "}"), "null") << c.s;
    const Settings s = *engine_->settings.lock();
    EXPECT_EQ(s.folder, c.folder) << c.s;
    EXPECT_EQ(s.connections, c.connections) << c.s;
    EXPECT_EQ(s.at_once, c.at_once) << c.s;
    // The new values are saved: the save is asked for before the reply.
    ASSERT_TRUE(flush_saves(*engine_));
    auto saved = parse_settings_file(test::read_text(dir_ / "data" / "settings.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at_once, c.at_once);
  }
}

TEST_F(Commands, SaveSettingsTakesHomeFoldersOfAnyForm) {
  struct Case {
    std::string home, given, folder;
  };
  // Trailing slashes of HOME are dropped before joining. "/home/bob/" with "~/x" gives
  // /home/bob/x, and "/home/bob//" with "~" gives /home/bob. A HOME of "/" gives /x, or / alone
  // for "~".
  const Case cases[] = {
      {"/home/bob/", "~/x", "/home/bob/x"},
      {"/home/bob//", "~", "/home/bob"},
      {"/", "~/x", "/x"},
      {"/", "~", "/"},
  };
  for (const auto& c : cases) {
    // The new environment applies to the next call, so HOME is read when the command runs.
    context_.env = test::fake_env({{"ZUVANT_DATA_DIR", (dir_ / "data").string()}, {"HOME", c.home}});
    // Resetting the folder first means a refused value would show as /before rather than as the
    // previous case's result.
    engine_->settings.lock()->folder = "/before";
    ASSERT_EQ(call("save_settings", R"({"s":[")" + c.given + R"(",16,3]})"), "null");
    EXPECT_EQ(engine_->settings.lock()->folder, c.folder) << c.home << " " << c.given;
  }
}

TEST_F(Commands, SaveSettingsStartsMoreJobs) {
  add(make_job(1));
  add(make_job(2));
  *engine_->settings.lock() = Settings{"/d", 16, 1};
  start_waiting_jobs(*engine_);
  EXPECT_EQ(states(), (std::vector<JobState>{JobState::Downloading, JobState::Waiting}));
  // Raising at_once to 2 starts the waiting job as part of the save itself, with no further
  // start_waiting_jobs call.
  ASSERT_EQ(call("save_settings", R"({"s":["/d",16,2]})"), "null");
  EXPECT_EQ(states(), (std::vector<JobState>{JobState::Downloading, JobState::Downloading}));
}

TEST_F(Commands, BulkCommandsOverAllStates) {
  // One job per state, with ids 1 to 6 in this order, so each position in states() maps to one of
  // these states.
  const JobState all[] = {JobState::Waiting, JobState::Downloading, JobState::Paused,
                          JobState::Done,    JobState::Failed,      JobState::Protected};
  const auto reset = [&] {
    engine_->jobs.lock()->clear();
    for (int i = 0; i < 6; ++i) add(make_job(i + 1, all[i]));
  };
  *engine_->settings.lock() = Settings{"/d", 16, 0};
  reset();
  ASSERT_EQ(call("pause_all"), "null");
  // pause_all turns Waiting, Downloading and Paused into Paused and leaves Done, Failed and
  // Protected alone.
  EXPECT_EQ(states(),
            (std::vector<JobState>{JobState::Paused, JobState::Paused, JobState::Paused,
                                   JobState::Done, JobState::Failed, JobState::Protected}));
  reset();
  engine_->jobs.lock()->at(1).state = JobState::Paused;  // nothing downloads: room to start one
  ASSERT_EQ(call("resume_all"), "null");
  const auto resumed = states();
  EXPECT_EQ(resumed[4], JobState::Failed);  // failed jobs are not resumed
  EXPECT_EQ(resumed[5], JobState::Protected);
  EXPECT_EQ(resumed[2], JobState::Waiting);
  // Pausing again and waiting for the task pool stops anything resume_all started before reset
  // clears the list under it.
  ASSERT_EQ(call("pause_all"), "null");
  ASSERT_TRUE(engine_->tasks.wait_idle(10s));
  reset();
  ASSERT_EQ(call("clear_finished"), "null");
  // clear_finished drops the Done, Failed and Protected jobs and keeps the first three in their
  // order.
  EXPECT_EQ(states(),
            (std::vector<JobState>{JobState::Waiting, JobState::Downloading, JobState::Paused}));
}

// A command asks for one save however many jobs it changes (resuming asks for none: the
// scheduler starts the jobs), and the saved list is the list it leaves.
TEST_F(Commands, ACommandSavesOnceForAllItsJobs) {
  struct Case {
    std::string name, args;
    std::vector<JobState> states;  // 300 jobs of each, in this order
    uint64_t saves;
    size_t left;  // jobs in the list afterwards
  };
  // With 300 jobs of each listed state: pause_all keeps all 600, and clear_finished removes the
  // 300 Done and 300 Failed jobs to leave 300. Removing id 1 leaves 299, and pausing id 1 keeps
  // 300.
  const Case cases[] = {
      {"pause_all", "{}", {JobState::Waiting, JobState::Done}, 1, 600},
      {"clear_finished", "{}", {JobState::Done, JobState::Failed, JobState::Waiting}, 1, 300},
      {"resume_all", "{}", {JobState::Paused, JobState::Failed}, 0, 600},
      {"remove", R"({"id":1})", {JobState::Waiting}, 1, 299},
      {"pause", R"({"id":1})", {JobState::Waiting}, 1, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a quiet engine. Pausing and waiting ends the fetches the previous case
    // started, so none of them acts on the fresh list.
    for (const auto& j : snapshot_jobs(*engine_)) pause_job(*engine_, j.id);
    ASSERT_TRUE(engine_->tasks.wait_idle(10s));
    engine_->jobs.lock()->clear();
    uint64_t id = 1;
    for (const JobState state : c.states) {
      for (int i = 0; i < 300; ++i, ++id) add(make_job(id, state));
    }
    // saves.requests() counts requested saves, so the difference isolates this one command.
    const uint64_t before = engine_->saves.requests();
    ASSERT_EQ(call(c.name, c.args), "null");
    EXPECT_EQ(engine_->saves.requests() - before, c.saves);
    EXPECT_EQ(snapshot_jobs(*engine_).size(), c.left);
    if (c.saves == 0) continue;
    ASSERT_TRUE(flush_saves(*engine_));
    const auto saved = parse_jobs_file(test::read_text(dir_ / "data" / "downloads.json"));
    ASSERT_TRUE(saved);
    // Comparing through jobs_file_text checks that the file holds the list the command left
    // behind, not some earlier list.
    EXPECT_EQ(jobs_file_text(*saved), jobs_file_text(snapshot_jobs(*engine_)));
  }
}

TEST_F(Commands, PauseResumeRemoveById) {
  add(make_job(3, JobState::Waiting));
  EXPECT_EQ(call("pause", R"({"id":3})"), "null");
  EXPECT_EQ(states()[0], JobState::Paused);
  // An unknown id is not an error: pause answers null and changes nothing.
  EXPECT_EQ(call("pause", R"({"id":99})"), "null");
  // Extra keys in the arguments are ignored.
  EXPECT_EQ(call("remove", R"({"id":3,"extra":true})"), "null");
  EXPECT_TRUE(states().empty());
}

TEST_F(Commands, Reveal) {
  TempDir files;
  // Writes a one-byte file with the given permission bits and returns its path text; the mode
  // drives the execute-bit cases.
  const auto file = [&](const char* name, mode_t mode = 0644) {
    const auto p = files / name;
    test::write_text(p, "x");
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  struct Case {
    std::string saved;
    bool open;
    std::string want;
  };
  const std::string video = file("video.MP4"), spaced = file("my video.mp4");
  // With open true, only the plain video file is opened. Names ending in .EXE, .lnk, .desktop or
  // .Sh, compared without case, and files with an execute bit, as in modes 0755 and 0744, are
  // shown in their folder instead. With open false the file is shown. A job with no saved file
  // falls back to its folder, which is opened or shown as asked.
  const Case cases[] = {
      {video, true, "open " + video},
      {file("setup.EXE"), true, "show " + (files / "setup.EXE").string()},
      {file("link.lnk"), true, "show " + (files / "link.lnk").string()},
      {file("app.desktop"), true, "show " + (files / "app.desktop").string()},
      {file("install.Sh"), true, "show " + (files / "install.Sh").string()},
      {file("tool", 0755), true, "show " + (files / "tool").string()},
      {file("plain.txt", 0744), true, "show " + (files / "plain.txt").string()},
      {spaced, false, "show " + spaced},
      {"", true, "open /jobs/folder"},
      {"", false, "show /jobs/folder"},
  };
  uint64_t id = 1;
  for (const auto& c : cases) {
    Job j = make_job(id, c.saved.empty() ? JobState::Paused : JobState::Done);
    j.saved = c.saved;
    j.folder = "/jobs/folder";
    add(j);
    desktop_.calls.clear();
    ASSERT_EQ(call("reveal", R"({"id":)" + std::to_string(id) + R"(,"open":)" +
                                 (c.open ? "true" : "false") + "}"),
              "null");
    EXPECT_EQ(desktop_.calls, std::vector<std::string>{c.want}) << c.saved;
    ++id;
  }
  desktop_.calls.clear();
  // An unknown id answers null and makes no desktop call.
  EXPECT_EQ(call("reveal", R"({"id":999,"open":true})"), "null");
  EXPECT_TRUE(desktop_.calls.empty());
}

TEST_F(Commands, ToolsAndExtension) {
  engine_->ytdlp = "/usr/bin/yt-dlp";
  // test is true while ZUVANT_DATA_DIR is set and false once the environment holds only HOME; a
  // tool that was not found is null.
  EXPECT_EQ(call("tools"),
            R"({"ffmpeg":null,"test":true,"version":"0.3.3","ytdlp":"/usr/bin/yt-dlp"})");
  context_.env = test::fake_env({{"HOME", dir_.path().string()}});
  // A tool path that is not valid UTF-8 has its bad byte replaced in the reply rather than failing
  // the command.
  engine_->ffmpeg = "/opt/ff\xFF";
  EXPECT_EQ(call("tools"),
            "{\"ffmpeg\":\"/opt/ff\xEF\xBF\xBD\",\"test\":false,\"version\":\"0.3.3\",\"ytdlp\":\"/"
            "usr/bin/yt-dlp\"}");

  context_.env = test::fake_env({{"ZUVANT_DATA_DIR", (dir_ / "data").string()}});
  // The expected folder comes from extension_dir() under the same environment, so the test does
  // not fix its layout.
  const std::string folder = extension_dir()->string();
  EXPECT_EQ(call("extension_status"), "{\"connected\":false,\"folder\":\"" + folder + "\"}");
  // The presence of an extension-seen file in the data folder, even an empty one, turns connected
  // to true.
  test::write_text(dir_ / "data" / "extension-seen", "");
  EXPECT_EQ(call("extension_status"), "{\"connected\":true,\"folder\":\"" + folder + "\"}");

  // show_extension replies with the folder as a JSON string and asks the desktop to open it;
  // open_review opens kReviewAddress.
  EXPECT_EQ(call("show_extension"), "\"" + folder + "\"");
  EXPECT_EQ(call("open_review"), "null");
  EXPECT_EQ(desktop_.calls,
            (std::vector<std::string>{"open " + folder, "open " + std::string(kReviewAddress)}));
}

TEST_F(Commands, AddLinksReply) {
  // The reply is the number of links added: two here, and zero for text without links.
  EXPECT_EQ(call("add_links", R"({"text":"https://h/a.zip https://h/b.zip"})"), "2");
  EXPECT_EQ(call("add_links", R"({"text":"none"})"), "0");
}

TEST_F(Commands, UpdateCommandsWithoutAnUpdater) {
  std::vector<shell::Reply> replies;
  // Both replies are read straight after the calls, so each one must reach the callback before
  // dispatch_command returns.
  dispatch_command(context_, "check_update", "{}", [&](shell::Reply r) { replies.push_back(r); });
  dispatch_command(context_, "install_update", "{}", [&](shell::Reply r) { replies.push_back(r); });
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], shell::Reply("null"));
  EXPECT_EQ(replies[1], shell::Reply(std::unexpected(std::string("Already up to date"))));
}

}  // namespace
}  // namespace zuvant
