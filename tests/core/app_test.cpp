#include "core/app.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/inbox.h"
#include "engine/control.h"
#include "support/engine.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::make_job;

class QuietApp : public shell::App {
 public:
  void emit(const std::string&, std::string) override {}
  void bring_forward() override { ++brought_forward; }
  std::atomic<int> brought_forward{0};
};

class AppHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data" / "inbox");
    engine_ = test::make_engine(dir_ / "data", 3, 16, (dir_ / "dl").string());
    program_.env = test::fake_env({{"ZUVANT_DATA_DIR", (dir_ / "data").string()}});
    program_.commands.env = program_.env;
    program_.commands.engine = engine_;
    hooks_ = program_hooks(program_);
  }
  void TearDown() override {
    EXPECT_TRUE(program_.work.drain(10s));
    EXPECT_TRUE(engine_->tasks.wait_idle(10s));
  }
  // Gives the command to the hook as the window does; the reply is kept in `replies`.
  void command(const std::string& name, const std::string& args) {
    hooks_.command(app_, name, args, [this, name](shell::Reply reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(name + " " + (reply ? *reply : "error " + reply.error()));
    });
  }
  std::vector<std::string> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

  test::TempDir dir_;
  std::shared_ptr<Engine> engine_;
  Program program_;
  shell::Hooks hooks_;
  QuietApp app_;
  std::mutex mutex_;
  std::vector<std::string> replies_;
};

// The window's thread hands a command over and goes on: while the engine's list is held (as by a
// long save or a slow command), the hook returns at once; the commands then take effect and
// reply in the order they came.
TEST_F(AppHooks, CommandsRunOffTheWindowsThreadInOrder) {
  engine_->jobs.lock()->push_back(make_job(1, JobState::Paused));
  {
    auto held = engine_->jobs.lock();
    command("list", "{}");
    command("resume", R"({"id":1})");
    command("pause", R"({"id":1})");
    command("remove", R"({"id":1})");
    command("list", "{}");
    command("pause", R"({"id":"x"})");
    EXPECT_TRUE(replies().empty());
  }
  ASSERT_TRUE(program_.work.drain(10s));
  const auto got = replies();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(got[0].starts_with("list [{\"id\":1,")) << got[0];
  EXPECT_EQ(got[1], "resume null");
  EXPECT_EQ(got[2], "pause null");
  EXPECT_EQ(got[3], "remove null");
  EXPECT_EQ(got[4], "list []");
  EXPECT_TRUE(got[5].starts_with("pause error invalid args `id`")) << got[5];
  EXPECT_TRUE(engine_->jobs.lock()->empty());
}

// A second start brings the window forward at once and reads the inbox off the window's thread,
// behind the commands given before it.
TEST_F(AppHooks, ASecondStartReadsTheInboxOnTheQueue) {
  test::write_text(dir_ / "data" / "inbox" / "1-1.json",
                   R"({"items":[{"url":"https://a/handed.zip"}]})");
  {
    auto held = engine_->jobs.lock();
    hooks_.second_instance(app_, {"zuvant-downloader", "--inbox"}, "/");
    command("list", "{}");
    EXPECT_EQ(app_.brought_forward.load(), 1);
  }
  ASSERT_TRUE(program_.work.drain(10s));
  const auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("https://a/handed.zip"), std::string::npos) << got[0];
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "inbox" / "1-1.json"));
}

// The end of the program (closing, a signal) runs the commands already given and writes what they
// asked to save, however soon after the last write it comes.
TEST_F(AppHooks, ClosingRunsTheGivenCommandsAndWritesTheLastSave) {
  engine_->jobs.lock()->push_back(make_job(1, JobState::Paused));
  engine_->jobs.lock()->push_back(make_job(2, JobState::Paused));
  save_jobs(*engine_);
  ASSERT_TRUE(flush_saves(*engine_));
  {
    auto held = engine_->jobs.lock();
    command("remove", R"({"id":1})");
  }
  finish_work(program_);
  ASSERT_EQ(replies(), std::vector<std::string>{"remove null"});
  const auto saved = parse_jobs_file(test::read_text(dir_ / "data" / "downloads.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].id, 2u);
}

// The restart of an update counts as confirmed (and goes on to remove what the update noted) only
// when the installing program answers so; a start that no update waits for always does.
TEST(UpdateStart, ConfirmedOnlyByTheInstallersAnswer) {
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // nothing: the installing program is gone
    bool confirmed;
  };
  const Case cases[] = {
      {"confirmed", "confirmed\n", true},
      {"another answer", "refused\n", false},
      {"no answer in time", "", false},
      {"the installing program is gone", std::nullopt, false},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd channel(pair[0]);
    UniqueFd installer(pair[1]);
    if (c.answer) {
      ASSERT_EQ(::write(installer.get(), c.answer->data(), c.answer->size()),
                static_cast<ssize_t>(c.answer->size()));
    } else {
      installer.reset();
    }
    EXPECT_EQ(confirm_update_start(channel, 200ms), c.confirmed) << c.name;
    EXPECT_FALSE(channel.valid()) << c.name;
    if (installer.valid()) {
      char heard[16] = {};
      EXPECT_EQ(::read(installer.get(), heard, sizeof heard), 8) << c.name;
      EXPECT_EQ(std::string(heard), "started\n") << c.name;
    }
  }
  UniqueFd none;
  EXPECT_TRUE(confirm_update_start(none, 200ms));
}

}  // namespace
}  // namespace zuvant
