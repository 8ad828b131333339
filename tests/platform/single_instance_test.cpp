#include "platform/single_instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/env.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kId = "com.zuvant.guard-test";

// Each test has its own runtime folder, so tests never meet each other's first instance.
struct Guard {
  test::TempDir runtime;
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", runtime.path().string()}};
  }
  test::RunResult start(std::vector<std::string> args, const std::string& cwd = {}) const {
    test::RunOptions o;
    o.args = {ZUVANT_GUARD_PROBE};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env();
    o.cwd = cwd;
    return test::run_program(ZUVANT_GUARD_PROBE, o);
  }
};

TEST(SingleInstance, SecondStartHandsOverItsArgumentsAndFolder) {
  Guard g;
  test::TempDir work;
  const auto cwd = work / "a folder ü";
  std::filesystem::create_directory(cwd);
  test::Child first({ZUVANT_GUARD_PROBE, kId, "5000"}, g.env());
  ASSERT_EQ(first.read_line(10s), "first");

  const std::vector<std::string> args = {kId, "5000", "--inbox", "", "two words", "\xff"};
  const auto r = g.start(args, cwd.string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "handed_over\n");

  const auto line = first.read_line(10s);
  ASSERT_TRUE(line);
  const json got = json::parse(*line);
  // A byte sequence that is not UTF-8 arrives as U+FFFD.
  const json want = {ZUVANT_GUARD_PROBE, kId, "5000", "--inbox", "", "two words", "\xEF\xBF\xBD"};
  EXPECT_EQ(got["args"], want);
  EXPECT_EQ(got["cwd"], cwd.string());

  // A start with nothing beyond the program path is handed over too, once per start.
  EXPECT_EQ(g.start({kId, "5000"}).out, "handed_over\n");
  const auto again = first.read_line(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(*again)["args"], json({ZUVANT_GUARD_PROBE, kId, "5000"}));
}

TEST(SingleInstance, OneWinnerAmongSimultaneousStarts) {
  Guard g;
  constexpr int kStarts = 6;
  std::vector<std::unique_ptr<test::Child>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::make_unique<test::Child>(
        std::vector<std::string>{ZUVANT_GUARD_PROBE, kId, "8000", "start-" + std::to_string(i)},
        g.env()));
  }
  test::Child* winner = nullptr;
  int handed_over = 0;
  for (auto& c : starts) {
    const auto role = c->read_line(20s);
    ASSERT_TRUE(role);
    if (*role == "first") {
      EXPECT_EQ(winner, nullptr) << "two first instances";
      winner = c.get();
    } else {
      EXPECT_EQ(*role, "handed_over");
      ++handed_over;
    }
  }
  ASSERT_NE(winner, nullptr);
  EXPECT_EQ(handed_over, kStarts - 1);
  std::set<std::string> received;
  for (int i = 0; i < kStarts - 1; ++i) {
    const auto line = winner->read_line(10s);
    ASSERT_TRUE(line);
    received.insert(json::parse(*line)["args"][3].get<std::string>());
  }
  EXPECT_EQ(received.size(), static_cast<size_t>(kStarts - 1));
}

TEST(SingleInstance, KilledFirstInstanceIsReplaced) {
  Guard g;
  test::Child first({ZUVANT_GUARD_PROBE, kId, "5000"}, g.env());
  ASSERT_EQ(first.read_line(10s), "first");
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait(10s));
  // Its socket is left behind; the lock went with the process.
  ASSERT_TRUE(std::filesystem::exists(g.runtime / (std::string(kId) + ".sock")));

  test::Child next({ZUVANT_GUARD_PROBE, kId, "5000"}, g.env());
  ASSERT_EQ(next.read_line(10s), "first");
  EXPECT_EQ(g.start({kId, "5000", "later"}).out, "handed_over\n");
  const auto line = next.read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["args"][3], "later");
}

// An instance that hands over to a new program (after an update) releases the guard first: the
// new program becomes the first instance while the old one still runs.
TEST(SingleInstance, ReleasedGuardLetsTheNextStartBeFirst) {
  Guard g;
  test::Child old({ZUVANT_GUARD_PROBE, kId, "5000", "release"}, g.env());
  ASSERT_EQ(old.read_line(10s), "first");
  ASSERT_EQ(old.read_line(10s), "released");
  test::Child next({ZUVANT_GUARD_PROBE, kId, "5000"}, g.env());
  EXPECT_EQ(next.read_line(10s), "first");
  EXPECT_EQ(g.start({kId, "5000", "later"}).out, "handed_over\n");
}

// Waits (at most `limit`) until every thread of `pid` is stopped. kill() returns before a stop
// signal has stopped the whole process: the other threads stop only once the thread that took the
// signal runs, and until then a listening thread may still answer.
bool all_threads_stopped(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (;;) {
    int threads = 0;
    int stopped = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      // The state follows the command name in parentheses, which may itself hold ')'.
      const std::string stat = test::read_text(t.path() / "stat");
      const auto name_end = stat.rfind(')');
      ++threads;
      if (name_end != std::string::npos && stat.compare(name_end, 3, ") T") == 0) ++stopped;
    }
    if (threads > 0 && stopped == threads) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A first instance that is alive but does not answer keeps the second start from becoming a
// second full program: it ends after its wait.
TEST(SingleInstance, StoppedFirstInstanceKeepsTheSecondFromStarting) {
  Guard g;
  test::Child first({ZUVANT_GUARD_PROBE, kId, "5000"}, g.env());
  ASSERT_EQ(first.read_line(10s), "first");
  first.signal(SIGSTOP);
  ASSERT_TRUE(all_threads_stopped(first.pid(), 10s));
  const auto began = std::chrono::steady_clock::now();
  const auto r = g.start({kId, "700"});
  const auto took = std::chrono::steady_clock::now() - began;
  first.signal(SIGCONT);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "unanswered\n");
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 10s);
}

// Later starts are served side by side: connections that send nothing hold up no other start.
TEST(SingleInstance, SilentPeersDoNotHoldUpTheNextStart) {
  Guard g;
  test::Child first({ZUVANT_GUARD_PROBE, kId, "5000"}, g.env());
  ASSERT_EQ(first.read_line(10s), "first");
  const auto socket_path = g.runtime / (std::string(kId) + ".sock");
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }
  const auto r = g.start({kId, "1500", "after silence"});
  EXPECT_EQ(r.out, "handed_over\n");
  const auto line = first.read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["args"][3], "after silence");
  for (int fd : silent) ::close(fd);
}

TEST(SingleInstance, FolderIsThePrivateRuntimeFolderElseAPrivateFolderUnderTmp) {
  test::TempDir dir;
  const std::string id = "com.zuvant.guard-folder-" + std::to_string(::getpid());
  const std::filesystem::path fallback = "/tmp/" + id + "-" + std::to_string(::geteuid());
  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  std::filesystem::create_directory_symlink(dir.path(), dir / "link");

  struct Case {
    std::optional<std::string> runtime;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {dir.path().string(), dir.path()},
      {(dir / "open").string(), fallback},  // others may enter it
      {(dir / "link").string(), fallback},  // a link, even to a private folder
      {(dir / "missing").string(), fallback},
      {"relative", fallback},
      {"", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.runtime) vars["XDG_RUNTIME_DIR"] = *c.runtime;
    EXPECT_EQ(instance_folder(test::fake_env(vars), id), c.want) << c.runtime.value_or("(unset)");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder under that name that others may enter, or a file there, is refused.
  ::chmod(fallback.c_str(), 0755);
  EXPECT_EQ(instance_folder(test::fake_env({}), id), std::nullopt);
  std::filesystem::remove(fallback);
  test::write_text(fallback, "");
  EXPECT_EQ(instance_folder(test::fake_env({}), id), std::nullopt);
  std::filesystem::remove(fallback);

  EXPECT_EQ(instance_folder(test::fake_env({}), "a/b"), std::nullopt);
  EXPECT_EQ(instance_folder(test::fake_env({}), ".."), std::nullopt);
}

}  // namespace
}  // namespace zuvant
