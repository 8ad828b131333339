#include "bridge/inbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "engine/control.h"
#include "support/engine.h"
#include "support/env.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_text;

JobFetcher pausing_fetcher() {
  return [](Engine&, const Job&, const CancelFlag&, uint64_t) -> FetchOutcome {
    return FetchOutcome::paused();
  };
}

class Inbox : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::make_engine(dir_.path(), 3, 16, (dir_ / "dl").string());
    engine_->fetch_job = pausing_fetcher();
    std::filesystem::create_directory(inbox_);
  }
  void TearDown() override { EXPECT_TRUE(engine_->tasks.wait_idle(10s)); }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& j : snapshot_jobs(*engine_)) out.push_back(j.url);
    return out;
  }
  std::set<std::string> left() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(inbox_))
      out.insert(e.path().filename());
    return out;
  }

  TempDir dir_;
  std::filesystem::path inbox_ = dir_ / "inbox";
  std::shared_ptr<Engine> engine_;
};

TEST(InboxNames, Extension) {
  const std::pair<const char*, bool> cases[] = {
      {"1765650000-42.json", true}, {"a.b.json", true}, {"x.JSON", false},  {".json", false},
      {"x.json.tmp", false},        {"json", false},    {"x.jsonx", false}, {"x.", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_inbox_file(name), want) << name;
}

TEST_F(Inbox, ReadsInNameOrderAndDeletesGoodAndBroken) {
  write_text(inbox_ / "100-9.json", R"({"type":"download","items":[{"url":"https://a/9"}]})");
  write_text(inbox_ / "100-10.json", R"([{},[{"url":"https://a/10"}]])");
  write_text(inbox_ / "099-1.json", "");
  write_text(inbox_ / "099-2.json", R"({"type":"download"})");
  write_text(inbox_ / "099-3.json",
             R"({"items":[{"url":"https://a/big"}]})" + std::string(kMaxHandOverBytes, ' '));
  write_text(inbox_ / "099-4.json", "{\n  \"items\": [\n    {\"url\": https://a/4}\n  ]\n}");
  const auto taken = read_inbox(*engine_, inbox_);
  EXPECT_EQ(urls(), (std::vector<std::string>{"https://a/10", "https://a/9"}));
  EXPECT_TRUE(left().empty());

  // What became of each file: a text that is no hand-over keeps the reader's error and where.
  struct Want {
    std::string name;
    bool read;
    std::string refused;
  };
  const Want want[] = {
      {"099-1.json", true, "EOF while parsing a value at line 1 column 0"},
      {"099-2.json", true, "missing field `items` at line 1 column 19"},
      {"099-3.json", false, ""},
      {"099-4.json", true, "expected value at line 3 column 12"},
      {"100-10.json", true, ""},
      {"100-9.json", true, ""},
  };
  ASSERT_EQ(taken.size(), std::size(want));
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].name, want[i].name);
    EXPECT_EQ(taken[i].read, want[i].read) << want[i].name;
    EXPECT_EQ(taken[i].refused ? taken[i].refused->message : "", want[i].refused) << want[i].name;
  }
}

TEST_F(Inbox, PassesOverWhatIsNoHandOver) {
  write_text(inbox_ / "x.JSON", "{\"items\":[{\"url\":\"https://a/1\"}]}");
  write_text(inbox_ / ".json", "{\"items\":[{\"url\":\"https://a/2\"}]}");
  write_text(inbox_ / "x.json.tmp", "{\"items\":[{\"url\":\"https://a/3\"}]}");
  std::filesystem::create_directory(inbox_ / "folder.json");
  write_text(dir_ / "target", "{\"items\":[{\"url\":\"https://a/4\"}]}");
  std::filesystem::create_symlink(dir_ / "target", inbox_ / "link.json");
  ASSERT_EQ(::mkfifo((inbox_ / "pipe.json").c_str(), 0600), 0);
  write_text(inbox_ / "z.json", "{\"items\":[{\"url\":\"https://a/5\"}]}");
  read_inbox(*engine_, inbox_);
  EXPECT_EQ(urls(), std::vector<std::string>{"https://a/5"});
  EXPECT_EQ(left(), (std::set<std::string>{"x.JSON", ".json", "x.json.tmp", "folder.json",
                                           "link.json", "pipe.json"}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "target"));
}

TEST_F(Inbox, HeldLinksLeaveNeitherJobNorFile) {
  engine_->jobs.lock()->push_back(test::make_job(1, JobState::Paused, "https://a/1"));
  write_text(inbox_ / "1-1.json", "{\"items\":[{\"url\":\"https://a/1\"}]}");
  read_inbox(*engine_, inbox_);
  EXPECT_EQ(urls().size(), 1u);
  EXPECT_TRUE(left().empty());
}

TEST_F(Inbox, NoFolderNoEffect) {
  std::filesystem::remove(inbox_);
  read_inbox(*engine_, inbox_);
  EXPECT_FALSE(std::filesystem::exists(inbox_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "downloads.json"));
}

// A process id that no process has: one of a child that has ended and been reaped.
pid_t ended_process_id() {
  test::RunOptions o;
  o.args = {"/bin/sh", "-c", "echo $$"};
  return static_cast<pid_t>(std::stol(test::run_program("/bin/sh", o).out));
}

// A live process that runs this program's file, as another instance of the program would, until
// it is dropped.
class OtherInstance {
 public:
  OtherInstance() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~OtherInstance() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherInstance(const OtherInstance&) = delete;
  OtherInstance& operator=(const OtherInstance&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Hand-overs claimed by a reader that no longer runs (or long ago) are put back and read again;
// temporary files of writers that died go.
TEST_F(Inbox, AbandonedClaimsAreReadAgain) {
  const pid_t ended = ended_process_id();
  // The test runner: alive throughout, but another program, as a process that got the id of a
  // reader that died would be.
  const pid_t other_program = ::getppid();
  const OtherInstance instance;
  ASSERT_GT(instance.pid(), 0);
  struct Case {
    std::string name;
    std::chrono::minutes later;  // how long after now the recovery is
    bool read;                   // put back and read; otherwise left as it is
  };
  const Case cases[] = {
      {"1-1.json.taken-" + std::to_string(ended), 0min, true},
      {"1-2.json.taken-" + std::to_string(::getpid()), 0min, true},  // no read of its own runs
      {"1-3.json.taken-" + std::to_string(other_program), 0min, true},
      {"1-4.json.taken-" + std::to_string(instance.pid()), 0min, false},
      {"1-5.json.taken-" + std::to_string(instance.pid()), 11min, true},
      {"1-6.json.tmp.taken-" + std::to_string(ended), 0min, false},  // not a hand-over's claim
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(inbox_)) {
      std::filesystem::remove(e.path());
    }
    const std::string url = "https://a/" + c.name;
    write_text(inbox_ / c.name, R"({"items":[{"url":")" + url + R"("}]})");
    recover_inbox(inbox_, std::chrono::system_clock::now() + c.later);
    read_inbox(*engine_, inbox_);
    const auto added = urls();
    EXPECT_EQ(std::find(added.begin(), added.end(), url) != added.end(), c.read);
    EXPECT_EQ(left(), c.read ? std::set<std::string>{} : std::set<std::string>{c.name});
  }

  // A writer's temporary file goes after a minute; a hand-over's name is never taken over.
  write_text(inbox_ / ".2-1.json.tmp-abc123", "{");
  write_text(inbox_ / "2-2.json", R"({"items":[]})");
  write_text(inbox_ / ("2-2.json.taken-" + std::to_string(ended)), R"({"items":[]})");
  recover_inbox(inbox_);
  EXPECT_TRUE(left().contains(".2-1.json.tmp-abc123"));
  recover_inbox(inbox_, std::chrono::system_clock::now() + 2min);
  EXPECT_FALSE(left().contains(".2-1.json.tmp-abc123"));
  EXPECT_TRUE(left().contains("2-2.json.taken-" + std::to_string(ended)));
}

// While the program runs, the tick loop's reads put abandoned claims back once their period has
// passed, not before.
TEST_F(Inbox, RunningReaderRecoversNowAndThen) {
  const auto env = test::fake_env({{"ZUVANT_DATA_DIR", dir_.path().string()}});
  const std::string claim = "3-1.json.taken-" + std::to_string(::getppid());
  write_text(inbox_ / claim, R"({"items":[{"url":"https://a/claimed"}]})");
  write_text(inbox_ / "3-2.json", R"({"items":[{"url":"https://a/plain"}]})");
  RunningInboxReader hourly(env, std::chrono::hours(1));
  hourly(*engine_);
  EXPECT_EQ(urls(), std::vector<std::string>{"https://a/plain"});
  EXPECT_EQ(left(), std::set<std::string>{claim});

  RunningInboxReader at_once(env, std::chrono::seconds(0));
  at_once(*engine_);
  EXPECT_EQ(urls(), (std::vector<std::string>{"https://a/plain", "https://a/claimed"}));
  EXPECT_TRUE(left().empty());
}

// A hand-over dropped into the data folder's inbox ends up as saved jobs in "downloads.json".
TEST_F(Inbox, HandOverBecomesSavedJobs) {
  *engine_->settings.lock() = Settings{(dir_ / "dl").string(), 16, 0};
  engine_->fetch_job = [](Engine&, const Job&, const CancelFlag& cancel, uint64_t) -> FetchOutcome {
    for (int i = 0; i < 2000 && !cancel->load(); ++i) std::this_thread::sleep_for(5ms);
    return FetchOutcome::paused();
  };
  write_text(
      inbox_ / "5-5.json",
      R"({"cookies":[],"headers":{},"items":[{"url":"https://a/x.zip"},{"url":"https://a/y.zip"}],)"
      R"("page":{"title":"Page","url":"https://a/"},"type":"download"})");
  read_inbox(*engine_, inbox_);
  ASSERT_TRUE(flush_saves(*engine_));
  auto saved = parse_jobs_file(test::read_text(dir_ / "downloads.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].url, "https://a/x.zip");
  EXPECT_EQ((*saved)[1].state, JobState::Waiting);
  EXPECT_EQ((*saved)[1].folder, (dir_ / "dl" / "Page").string());
  for (const auto& j : snapshot_jobs(*engine_)) pause_job(*engine_, j.id);
}

// Only the claiming of files keeps other readers waiting: while a read of this process hands its
// file to an engine that is busy, the recovery passes over that live claim, and another read takes
// and hands over a newer file. The held file is handed over once, when the engine is free again.
TEST_F(Inbox, AReadHoldsOnlyItsClaimsWhileItHandsOver) {
  write_text(inbox_ / "1-1.json", R"({"items":[{"url":"https://a/first"}]})");
  const std::string claimed = "1-1.json.taken-" + std::to_string(::getpid());
  std::optional<Guarded<std::vector<Job>>::Locked> busy(engine_->jobs.lock());
  auto first = std::async(std::launch::async, [&] { return read_inbox(*engine_, inbox_); });
  for (int i = 0; i < 1000 && !std::filesystem::exists(inbox_ / claimed); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(inbox_ / claimed));

  auto recovery = std::async(std::launch::async, [&] { recover_inbox(inbox_); });
  const bool recovered = recovery.wait_for(10s) == std::future_status::ready;
  write_text(inbox_ / "2-1.json", R"({"items":[{"url":"https://a/second"}]})");
  auto other_engine = test::make_engine(dir_ / "other", 3, 16, (dir_ / "dl").string());
  other_engine->fetch_job = pausing_fetcher();
  auto second = std::async(std::launch::async, [&] { return read_inbox(*other_engine, inbox_); });
  const bool second_read = second.wait_for(10s) == std::future_status::ready;
  EXPECT_EQ(left(), std::set<std::string>{claimed});  // not put back, and not read again
  busy.reset();

  EXPECT_TRUE(recovered);
  EXPECT_TRUE(second_read);
  ASSERT_EQ(first.get().size(), 1u);
  ASSERT_EQ(second.get().size(), 1u);
  EXPECT_EQ(urls(), std::vector<std::string>{"https://a/first"});
  const auto others = snapshot_jobs(*other_engine);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].url, "https://a/second");
  EXPECT_TRUE(left().empty());
  EXPECT_TRUE(other_engine->tasks.wait_idle(10s));
}

// A writer process drops many hand-overs while two reader threads here and a reader in another
// process race: every hand-over becomes jobs exactly once.
TEST_F(Inbox, RacingReadersTakeEachHandOverOnce) {
  constexpr int kFiles = 300;
  const auto stop = dir_ / "stop";
  const auto other_data = dir_ / "other";
  std::filesystem::create_directory(other_data);
  test::RunResult other;
  std::thread other_reader([&] {
    test::RunOptions o;
    o.args = {ZUVANT_INBOX_READER, inbox_.string(), stop.string(), other_data.string()};
    o.limit = 180s;
    other = test::run_program(ZUVANT_INBOX_READER, o);
  });
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    test::RunOptions o;
    o.args = {"/bin/sh", "-c",
              "i=1; while [ $i -le " + std::to_string(kFiles) +
                  " ]; do "
                  "printf '{\"items\":[{\"url\":\"https://h/%d\"}]}' $i > \"$0/.w$i.tmp\"; "
                  "mv \"$0/.w$i.tmp\" \"$0/w-$i.json\"; i=$((i+1)); done",
              inbox_.string()};
    o.limit = 150s;  // a loaded machine runs the 300 moves slowly
    EXPECT_EQ(test::run_program("/bin/sh", o).exit_code, 0);
    writing = false;
  });
  const auto read_until_done = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (writing && std::chrono::steady_clock::now() < deadline) {
      read_inbox(*engine_, inbox_);
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread r1(read_until_done), r2(read_until_done);
  writer.join();
  r1.join();
  r2.join();
  read_inbox(*engine_, inbox_);
  test::write_text(stop, "");
  other_reader.join();
  ASSERT_EQ(other.exit_code, 0) << other.err;

  std::map<std::string, int> seen;
  for (const auto& u : urls()) ++seen[u];
  std::istringstream lines(other.out);
  for (std::string u; std::getline(lines, u);) ++seen[u];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles));
  for (const auto& [u, n] : seen) EXPECT_EQ(n, 1) << u;
  EXPECT_TRUE(left().empty());
}

}  // namespace
}  // namespace zuvant
