#include "platform/single_instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/env.h"
#include "support/missing_part.h"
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

// A start that takes the guard back after giving it up for a restart that failed is the first
// instance again; unless another start became the first instance in between.
TEST(SingleInstance, ReleasedGuardIsTakenBack) {
  Guard g;
  test::TempDir flags;
  test::Child old({ZUVANT_GUARD_PROBE, kId, "5000", "retake", (flags / "go").string()}, g.env());
  ASSERT_EQ(old.read_line(10s), "first");
  ASSERT_EQ(old.read_line(10s), "released");
  test::write_text(flags / "go", "");
  ASSERT_EQ(old.read_line(10s), "retaken");
  EXPECT_EQ(g.start({kId, "5000", "after the failed restart"}).out, "handed_over\n");
  const auto line = old.read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["args"][3], "after the failed restart");

  // In another runtime folder, where a new first instance comes before the taking back.
  Guard h;
  test::Child first({ZUVANT_GUARD_PROBE, kId, "5000", "retake", (flags / "late").string()},
                    h.env());
  ASSERT_EQ(first.read_line(10s), "first");
  ASSERT_EQ(first.read_line(10s), "released");
  test::Child next({ZUVANT_GUARD_PROBE, kId, "5000"}, h.env());
  ASSERT_EQ(next.read_line(10s), "first");
  test::write_text(flags / "late", "");
  EXPECT_EQ(first.read_line(10s),
            "failed " + std::to_string(static_cast<int>(GuardProblem::Kind::TakenOver)));
  EXPECT_EQ(h.start({kId, "5000", "to the new one"}).out, "handed_over\n");
  const auto handed = next.read_line(10s);
  ASSERT_TRUE(handed);
  EXPECT_EQ(json::parse(*handed)["args"][3], "to the new one");
}

// Where the guard lives: a private runtime folder, else the folder "instance" in the data folder,
// made private. Never a folder that someone else could have made or may enter.
TEST(SingleInstance, FolderIsThePrivateRuntimeFolderElseAPrivateFolderInTheData) {
  test::TempDir dir;
  const std::string id = "com.zuvant.guard-folder";
  const auto data_home = dir / "share";
  const auto fallback = data_home / "Zuvant Downloader" / "instance";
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
    std::map<std::string, std::string> vars = {{"XDG_DATA_HOME", data_home.string()}};
    if (c.runtime) vars["XDG_RUNTIME_DIR"] = *c.runtime;
    const auto folder = instance_folder(test::fake_env(vars), id);
    ASSERT_TRUE(folder) << c.runtime.value_or("(unset)");
    EXPECT_EQ(*folder, c.want) << c.runtime.value_or("(unset)");
  }
  for (const auto& made : {fallback, fallback.parent_path(), data_home}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  // A folder under that name of another user, one that others may enter, a file or a link there
  // are refused, with the reason.
  using Kind = GuardProblem::Kind;
  const auto env = test::fake_env({{"XDG_DATA_HOME", data_home.string()}});
  struct Refusal {
    const char* what;
    std::function<void()> make;
    Kind kind;
  };
  std::vector<Refusal> refusals = {
      {"open", [&] { ::chmod(fallback.c_str(), 0755); }, Kind::OpenToOthers},
      {"a file",
       [&] {
         std::filesystem::remove(fallback);
         test::write_text(fallback, "");
       },
       Kind::NotAFolder},
      {"a link",
       [&] {
         std::filesystem::remove(fallback);
         std::filesystem::create_directory_symlink(dir / "private", fallback);
       },
       Kind::NotAFolder},
  };
  // Only root can give a folder to another user.
  if (::geteuid() == 0) {
    refusals.push_back({"another user's",
                        [&] { ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0); },
                        Kind::ForeignOwner});
  }
  std::filesystem::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(fallback);
    std::filesystem::create_directory(fallback);
    ::chmod(fallback.c_str(), 0700);
    r.make();
    EXPECT_EQ(instance_folder(env, id),
              std::unexpected(GuardProblem{r.kind, fallback, SystemError{}}));
  }

  EXPECT_FALSE(instance_folder(test::fake_env({}), "a/b"));
  EXPECT_FALSE(instance_folder(test::fake_env({}), ".."));
}

// Without a runtime folder, another user who made the guard's folder first cannot make each start
// a program of its own: the start fails and says why, in place of running beside the first.
TEST(SingleInstance, ForeignFolderFailsTheStart) {
  test::TempDir dir;
  const auto folder = dir / "share" / "Zuvant Downloader" / "instance";
  if (::geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("giving a folder to another user needs root");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  test::RunOptions o;
  o.args = {ZUVANT_GUARD_PROBE, kId, "500"};
  o.env = {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_DATA_HOME", (dir / "share").string()}};
  for (int start = 0; start < 2; ++start) {
    const auto r = test::run_program(ZUVANT_GUARD_PROBE, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "failed " +
                         std::to_string(static_cast<int>(GuardProblem::Kind::ForeignOwner)) + " " +
                         folder.string() + "\n");
  }
}

// The socket is reached through the open folder: a data folder of any length serves.
TEST(SingleInstance, LongDataFolder) {
  test::TempDir dir;
  const auto share = dir / std::string(100, 'd') / std::string(100, 'e');
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_RUNTIME_DIR", std::nullopt},
                                                                 {"XDG_DATA_HOME", share.string()}};
  ASSERT_GT(
      (share / "Zuvant Downloader" / "instance" / (std::string(kId) + ".sock")).native().size(),
      sizeof(sockaddr_un::sun_path));
  test::Child first({ZUVANT_GUARD_PROBE, kId, "5000"}, env);
  ASSERT_EQ(first.read_line(10s), "first");
  test::RunOptions o;
  o.args = {ZUVANT_GUARD_PROBE, kId, "5000", "long"};
  o.env = env;
  EXPECT_EQ(test::run_program(ZUVANT_GUARD_PROBE, o).out, "handed_over\n");
  const auto line = first.read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["args"][3], "long");
}

}  // namespace
}  // namespace zuvant
