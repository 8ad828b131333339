#include "core/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/control.h"
#include "support/child.h"
#include "support/engine.h"
#include "support/process.h"
#include "support/update_fixture.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::make_job;

const std::string kOldProgram = "#!/bin/sh\necho old program\n";

// Stand-ins for the new pair in the tests that stop before it would be looked at or run.
const std::string kNewProgram = "#!/bin/sh\necho new program\n";
const std::string kNewModule = "new module";

// An engine with two downloading jobs, one waiting, one paused and one done; the downloads run
// until their flags are set.
class UpdateCommandsTest : public test::UpdateTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "data");
    test::write_text(program_, kOldProgram);
    ::chmod(program_.c_str(), 0755);
    engine_ = test::make_engine(dir_ / "data", 2);
    engine_->fetch_job = [](Engine&, const Job&, const CancelFlag& cancel,
                            uint64_t) -> FetchOutcome {
      for (int i = 0; i < 6000 && !cancel->load(); ++i) std::this_thread::sleep_for(5ms);
      return FetchOutcome::paused();
    };
    for (uint64_t id = 1; id <= 3; ++id) engine_->jobs.lock()->push_back(make_job(id));
    engine_->jobs.lock()->push_back(make_job(4, JobState::Paused));
    engine_->jobs.lock()->push_back(make_job(5, JobState::Done));
    start_waiting_jobs(*engine_);
    ASSERT_EQ(states(), kRunning);
    context_.engine = engine_;
    use_update_commands(context_, commands_);
  }
  void TearDown() override {
    EXPECT_TRUE(commands_->wait_idle(30s));
    for (const auto& j : snapshot_jobs(*engine_)) pause_job(*engine_, j.id);
    EXPECT_TRUE(engine_->tasks.wait_idle(10s));
  }

  std::vector<JobState> states() {
    std::vector<JobState> out;
    for (const auto& j : snapshot_jobs(*engine_)) out.push_back(j.state);
    return out;
  }
  // No download was asked to stop.
  bool no_flag_set() {
    for (const auto& j : snapshot_jobs(*engine_)) {
      if (engine_->runs.stopping(j.id)) return false;
    }
    return true;
  }

  shell::Reply call(const std::string& name) {
    auto done = std::make_shared<std::promise<shell::Reply>>();
    auto reply = done->get_future();
    dispatch_command(context_, name, "{}", [done](shell::Reply r) { done->set_value(r); });
    if (reply.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not reply";
      return std::unexpected(std::string("no reply"));
    }
    return reply.get();
  }

  static shell::Reply rejection(std::string text) { return std::unexpected(std::move(text)); }

  // Files of the user's beside the program whose names look like an update's.
  std::vector<std::filesystem::path> users() const {
    return {dir_ / "zuvant-shell-0.1.0.so", dir_ / ".zuvant-downloader.update-abc123"};
  }
  // No file of the update's (named with a leading dot) is left beside the program.
  void expect_nothing_left() const {
    const auto theirs = users();
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (std::find(theirs.begin(), theirs.end(), e.path()) != theirs.end()) continue;
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }

  static inline const std::vector<JobState> kRunning = {JobState::Downloading,
                                                        JobState::Downloading, JobState::Waiting,
                                                        JobState::Paused, JobState::Done};

  std::shared_ptr<UpdateCommands> commands_ =
      std::make_shared<UpdateCommands>(config(), GuardHandover{});
  std::shared_ptr<Engine> engine_;
  CommandContext context_;
};

TEST_F(UpdateCommandsTest, NoUpdateOffered) {
  offer("0.3.3", sign_for("0.3.3", kNewProgram), sign_for("0.3.3", kNewModule));
  EXPECT_EQ(call("check_update"), shell::Reply("null"));
  EXPECT_EQ(call("install_update"), rejection("Already up to date"));
  EXPECT_EQ(server_.hits("/program"), 0);
  EXPECT_EQ(states(), kRunning);
  EXPECT_TRUE(no_flag_set());
}

TEST_F(UpdateCommandsTest, CheckRepliesWithTheOffer) {
  const std::string sig = sign_for("0.3.4", kNewProgram);
  const std::string module_sig = sign_for("0.3.4", kNewModule);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Faster \"starts\"", R"({"notes":"Faster \"starts\"","version":"0.3.4"})"},
      {"", R"({"notes":null,"version":"0.3.4"})"},
  };
  for (const auto& [notes, reply] : cases) {
    offer("0.3.4", sig, module_sig, notes);
    EXPECT_EQ(call("check_update"), shell::Reply(reply));
  }
  // A manifest that cannot be read is no offer.
  server_.serve("/latest.json", 200, "{\"version\":");
  EXPECT_EQ(call("check_update"), shell::Reply("null"));
  EXPECT_EQ(states(), kRunning);
}

TEST_F(UpdateCommandsTest, ServerUnreachable) {
  auto c = config();
  c.endpoint = test::unreachable_url("/latest.json");
  use_update_commands(context_, std::make_shared<UpdateCommands>(c, GuardHandover{}));
  EXPECT_EQ(call("check_update"), shell::Reply("null"));
  const auto r = call("install_update");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Update check failed: ")) << r.error();
  EXPECT_EQ(states(), kRunning);
  EXPECT_TRUE(no_flag_set());
}

TEST_F(UpdateCommandsTest, MissingProgramOnTheServer) {
  server_.serve("/module", 200, kNewModule);
  offer("0.3.4", sign_for("0.3.4", kNewProgram), sign_for("0.3.4", kNewModule), "", "/gone");
  EXPECT_EQ(call("install_update"),
            rejection("Download request failed with status: 404 Not Found"));
  EXPECT_EQ(server_.hits("/gone"), 1);
  EXPECT_EQ(states(), kRunning);
  EXPECT_TRUE(no_flag_set());
}

TEST_F(UpdateCommandsTest, BadSignatureIsRejectedDuringTheDownload) {
  serve_files(kNewProgram, kNewModule);
  const std::string good = sign_for("0.3.4", kNewProgram);
  const std::string good_module = sign_for("0.3.4", kNewModule);
  struct Case {
    std::string signature, module_signature, error;
  };
  const std::vector<Case> cases = {
      {test::sign_data(*other_key_, kNewProgram, "Zuvant Downloader 0.3.4"), good_module,
       "The update's signature is not valid: the signature was made with another key"},
      {sign_for("0.3.4", kNewProgram + " "), good_module,
       "The update's signature is not valid: the signature does not match the file"},
      {good, test::sign_data(*other_key_, kNewModule, "Zuvant Downloader 0.3.4"),
       "The window module's signature is not valid: the signature was made with another key"},
  };
  for (const auto& c : cases) {
    offer("0.3.4", c.signature, c.module_signature);
    EXPECT_EQ(call("install_update"), rejection(c.error));
  }
  EXPECT_EQ(server_.hits("/program"), 3);
  EXPECT_EQ(server_.hits("/module"), 3);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zuvant-shell-0.3.4.so"));
  EXPECT_EQ(states(), kRunning);
  EXPECT_TRUE(no_flag_set());
  EXPECT_EQ(test::read_text(program_), kOldProgram);
}

// A program file that cannot be replaced is found out before any job is paused.
TEST_F(UpdateCommandsTest, UnreplaceableProgramIsReportedBeforePausing) {
  serve_files(kNewProgram, kNewModule);
  offer("0.3.4", sign_for("0.3.4", kNewProgram), sign_for("0.3.4", kNewModule));
  std::vector<std::pair<std::filesystem::path, std::string>> programs = {
      {"", "The program file is not known"},
      {dir_ / "missing", "The program file cannot be found: No such file or directory"},
      {dir_ / "data", "The program file is not a regular file"},
      {"/proc/self/status", "The program file cannot be replaced: No such file or directory"},
  };
  if (::geteuid() != 0) {
    // Only without root's privileges does a folder's mode stop a new file.
    std::filesystem::create_directory(dir_ / "locked");
    test::write_text(dir_ / "locked" / "zuvant-downloader", kOldProgram);
    ::chmod((dir_ / "locked").c_str(), 0555);
    programs.emplace_back(dir_ / "locked" / "zuvant-downloader",
                          "The program file cannot be replaced: Permission denied");
  }
  for (const auto& [program, want] : programs) {
    auto c = config();
    c.executable = program;
    use_update_commands(context_, std::make_shared<UpdateCommands>(c, GuardHandover{}));
    EXPECT_EQ(call("install_update"), rejection(want)) << program;
  }
  EXPECT_EQ(server_.hits("/program"), static_cast<int>(programs.size()));
  EXPECT_EQ(states(), kRunning);
  EXPECT_TRUE(no_flag_set());
}

// The whole install runs in a child process, since it ends the process: two downloading jobs,
// one waiting, one paused and one done, and two installs asked for at once. The new program (the
// next release, which answers the check mode with its real module) says that it runs, and only
// then does the old program let go of its kept file and end.
TEST_F(UpdateCommandsTest, InstallPausesSavesReplacesAndRestarts) {
  const std::string next_program = test::read_text(ZUVANT_NEXT_RELEASE);
  const std::string next_module = test::read_text(ZUVANT_NEXT_MODULE);
  const std::string version = ZUVANT_NEXT_VERSION;
  serve_files(next_program, next_module);
  offer(version, sign_for(version, next_program), sign_for(version, next_module));
  // The running version's module, which the running program keeps.
  const auto old_module = dir_ / "zuvant-shell-0.3.3.so";
  test::write_text(old_module, "old module");
  for (const auto& path : users()) test::write_text(path, "the user's");
  const auto data = dir_ / "data";
  test::RunOptions o;
  o.args = {ZUVANT_UPDATE_INSTALL, data.string(), server_.url("/latest.json"),
            server_.ca_file(),     key_->pubkey,  program_.string()};
  o.limit = 60s;
  const auto r = test::run_program(ZUVANT_UPDATE_INSTALL, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "jobs started\n");

  // Saved: the waiting and downloading jobs as paused, the others as they were.
  const auto saved = nlohmann::json::parse(test::read_text(data / "downloads.json"));
  std::vector<std::string> saved_states;
  for (const auto& j : saved) saved_states.push_back(j.at("state").get<std::string>());
  EXPECT_EQ(saved_states,
            (std::vector<std::string>{"paused", "paused", "paused", "paused", "done"}));
  // The stopped downloads had their moment to write their last records.
  EXPECT_TRUE(std::filesystem::exists(data / "stopped-1"));
  EXPECT_TRUE(std::filesystem::exists(data / "stopped-2"));

  EXPECT_EQ(test::read_text(program_), next_program);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The new module beside it under its version's name, writable by no one else; the old one is
  // the new program's to remove.
  const auto module = dir_ / ("zuvant-shell-" + version + ".so");
  EXPECT_EQ(test::read_text(module), next_module);
  ASSERT_EQ(::stat(module.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(test::read_text(old_module), "old module");

  // The new program runs once, detached, after the guard was released, with its module beside,
  // and has its answer.
  const auto started = dir_ / "started";
  const std::string expected = "started " + version +
                               "\nstdin /dev/null\nstdout /dev/null\nown session\nguard released\n"
                               "module beside\nchannel\nanswered\n";
  std::string seen;
  for (int i = 0; i < 500 && seen.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(10ms);
    if (std::filesystem::exists(started)) seen = test::read_text(started);
  }
  // A second start would have added its lines by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test::read_text(started), expected);
  // Nothing else is left beside the program: the kept old program file is gone.
  expect_nothing_left();
  EXPECT_EQ(server_.hits("/program"), 1);
  EXPECT_EQ(server_.hits("/module"), 1);

  // The new program's start removes what the update noted: the old version's module goes; the
  // new pair and the user's files stay, whatever their names.
  const std::filesystem::path keep[] = {program_, module};
  remove_noted_update_files(data / kUpdateRecordName, keep);
  EXPECT_FALSE(std::filesystem::exists(old_module));
  EXPECT_EQ(test::read_text(program_), next_program);
  EXPECT_EQ(test::read_text(module), next_module);
  for (const auto& path : users()) EXPECT_EQ(test::read_text(path), "the user's") << path;
  EXPECT_FALSE(std::filesystem::exists(data / kUpdateRecordName));
}

// A release whose files do not fit their roles or do not run here is refused before any job is
// touched: the program file and its module stay as they were, and the program still starts.
TEST_F(UpdateCommandsTest, ReleaseThatDoesNotFitIsRefused) {
  // The installed pair: the real program and its module.
  std::filesystem::remove(program_);
  std::filesystem::copy_file(ZUVANT_PROGRAM, program_);
  const auto old_module = dir_ / "zuvant-shell-0.3.3.so";
  std::filesystem::copy_file(ZUVANT_SHELL_MODULE, old_module);
  const std::string old_program = test::read_text(program_);
  const std::string next_program = test::read_text(ZUVANT_NEXT_RELEASE);
  const std::string next_module = test::read_text(ZUVANT_NEXT_MODULE);
  const std::string version = ZUVANT_NEXT_VERSION;
  std::string foreign = next_program;
  foreign[18] = foreign[18] == 62 ? static_cast<char>(183) : static_cast<char>(62);
  foreign[19] = 0;
  struct Case {
    std::string name;
    std::string program, module;
    std::string error;  // the whole text, or its beginning when it ends in "..."
  };
  const std::vector<Case> cases = {
      // Each file with a good signature of its own, as the swapped release's files would have.
      {"the two files swapped", next_module, next_program,
       "The update's program does not fit this computer: it is a shared library, not a program"},
      {"a program for another machine", foreign, next_module,
       "The update's program does not fit this computer: it is built for another kind of "
       "computer"},
      {"a program that does not run with its module", old_program, next_module,
       "The update's program does not run here: Zuvant Downloader: the window module ..."},
  };
  for (const auto& c : cases) {
    serve_files(c.program, c.module);
    offer(version, sign_for(version, c.program), sign_for(version, c.module));
    const auto r = call("install_update");
    ASSERT_FALSE(r) << c.name;
    expect_error(r.error(), c.error, c.name);
    EXPECT_EQ(states(), kRunning) << c.name;
    EXPECT_TRUE(no_flag_set()) << c.name;
    EXPECT_EQ(test::read_text(program_), old_program) << c.name;
    EXPECT_EQ(test::read_text(old_module), test::read_text(ZUVANT_SHELL_MODULE)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("zuvant-shell-" + version + ".so"))) << c.name;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << c.name << e.path();
    }
    // The program still starts with its module.
    test::RunOptions o;
    o.args = {program_.string(), "--check-module", old_module.string()};
    const auto run = test::run_program(program_.string(), o);
    EXPECT_EQ(run.exit_code, 0) << c.name << run.err;
    EXPECT_EQ(run.out, "0.3.3\n") << c.name;
  }
}

// A new program that passes its check but does not come up as the program (here: the real next
// release without a display) is ended, the old program file is put back and the new module
// removed; the old program, which runs on, takes the single-instance guard back, which it gave up
// for the new program, so that the next start is handed to it instead of running as a second
// program.
TEST_F(UpdateCommandsTest, FailedRestartPutsTheOldProgramBack) {
  const std::string next_program = test::read_text(ZUVANT_NEXT_PROGRAM);
  const std::string next_module = test::read_text(ZUVANT_NEXT_MODULE);
  const std::string version = ZUVANT_NEXT_VERSION;
  serve_files(next_program, next_module);
  offer(version, sign_for(version, next_program), sign_for(version, next_module));
  const auto data = dir_ / "data";
  test::TempDir runtime;
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_RUNTIME_DIR", runtime.path().string()},
      {"ZUVANT_DATA_DIR", (dir_ / "new-data").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt}};
  const std::string id = "com.zuvant.update-guard";
  const auto old_module = dir_ / "zuvant-shell-0.3.3.so";
  test::write_text(old_module, "old module");
  for (const auto& path : users()) test::write_text(path, "the user's");
  test::Child install({ZUVANT_UPDATE_INSTALL, data.string(), server_.url("/latest.json"),
                       server_.ca_file(), key_->pubkey, program_.string(), id},
                      env);
  ASSERT_EQ(install.read_line(10s), "first");
  ASSERT_EQ(install.read_line(10s), "jobs started");
  EXPECT_EQ(install.read_line(60s),
            "rejected The new program did not start; the old version was put back");
  // It had been given up for the new program.
  EXPECT_TRUE(std::filesystem::exists(data / "guard-released"));
  EXPECT_EQ(test::read_text(program_), kOldProgram);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("zuvant-shell-" + version + ".so")));
  // The old program runs on with its module; the update noted nothing that stays.
  EXPECT_EQ(test::read_text(old_module), "old module");
  expect_nothing_left();
  EXPECT_FALSE(std::filesystem::exists(data / kUpdateRecordName));
  for (const auto& path : users()) EXPECT_EQ(test::read_text(path), "the user's") << path;

  test::RunOptions o;
  o.args = {ZUVANT_GUARD_PROBE, id, "5000", "--inbox"};
  o.env = env;
  EXPECT_EQ(test::run_program(ZUVANT_GUARD_PROBE, o).out, "handed_over\n");
  EXPECT_EQ(install.read_line(10s), "handed over");
}

}  // namespace
}  // namespace zuvant
