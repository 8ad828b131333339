#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/child.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

// A registry of the test's own, as an engine holds one.
std::shared_ptr<ChildRegistry> own_children() {
  return std::make_shared<ChildRegistry>();
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Process, ArgumentsAsTheyAreNoShellNoInput) {
  // Each argument arrives whole, nothing is expanded, and standard input is empty.
  auto child = ChildProcess::start(
      own_children(), "/bin/sh",
      {"-c", "printf '[%s]' \"$@\"; cat; echo err >&2", "sh", "a b", "$HOME", "*;x"},
      ChildProcess::Output::Pipe);
  ASSERT_TRUE(child) << child.error().text();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  EXPECT_EQ(read_all(out.get()), "[a b][$HOME][*;x]");
  EXPECT_EQ(read_all(err.get()), "err\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(Process, OwnGroupAndExitCodes) {
  auto child = ChildProcess::start(own_children(), "/bin/sh",
                                   {"-c", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && exit 7"},
                                   ChildProcess::Output::Discard);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 7);
  EXPECT_EQ(child->end_signal(), std::nullopt);
  auto killed = ChildProcess::start(own_children(), "/bin/sh", {"-c", "kill -9 $$"},
                                    ChildProcess::Output::Discard);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait(), 128 + 9);
  EXPECT_EQ(killed->end_signal(), 9);
  // An exit code above 128 is an exit code all the same, not a signal.
  auto high = ChildProcess::start(own_children(), "/bin/sh", {"-c", "exit 137"},
                                  ChildProcess::Output::Discard);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->wait(), 137);
  EXPECT_EQ(high->end_signal(), std::nullopt);
  // A child is reaped once.
  EXPECT_EQ(killed->wait(), std::unexpected(SystemError{ECHILD}));
}

// A program that cannot be run is reported with the error of its exec.
TEST(Process, FailedExecIsReported) {
  TempDir dir;
  test::write_text(dir / "plain.txt", "echo hi\n");
  const std::pair<std::filesystem::path, int> cases[] = {
      {"/nonexistent/program", ENOENT},
      {dir / "plain.txt", EACCES},  // no execute permission
      {dir.path(), EACCES},         // a folder
  };
  for (const auto& [program, error] : cases) {
    for (const auto output : {ChildProcess::Output::Discard, ChildProcess::Output::Pipe}) {
      const auto child = ChildProcess::start(own_children(), program, {}, output);
      ASSERT_FALSE(child) << program;
      EXPECT_EQ(child.error(), SystemError{error}) << program;
    }
  }
  EXPECT_EQ(
      ChildProcess::start(own_children(), "/nonexistent/program", {}, ChildProcess::Output::Discard)
          .error()
          .text(),
      "No such file or directory");
}

TEST(Process, StopGroupReachesChildrenThatIgnoreTerm) {
  TempDir dir;
  // The leader ends on SIGTERM; its child ignores it and must be killed.
  auto child =
      ChildProcess::start(own_children(), "/bin/sh",
                          {"-c", "sh -c 'trap \"\" TERM; echo $$ > " + (dir / "pid").string() +
                                     "; while :; do sleep 0.05; done' & wait"},
                          ChildProcess::Output::Discard);
  ASSERT_TRUE(child);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(dir / "pid") || read_text(dir / "pid").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t stubborn = static_cast<pid_t>(std::stol(read_text(dir / "pid")));
  EXPECT_TRUE(process_group_alive(child->pid()));
  const auto start = std::chrono::steady_clock::now();
  child->stop_group(std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(child->has_exited());
  const pid_t pgid = child->pid();
  EXPECT_EQ(child->wait(), 128 + 15);
  EXPECT_FALSE(process_alive(stubborn));
  EXPECT_FALSE(process_group_alive(pgid));
}

TEST(Process, DroppedChildIsStoppedAndReaped) {
  pid_t pid = 0;
  {
    auto child =
        ChildProcess::start(own_children(), "/bin/sleep", {"30"}, ChildProcess::Output::Discard);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_alive(pid));
  }
  // Reaped: the process is gone, not even a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

using namespace std::chrono_literals;

// Waits up to 10 s for `done`.
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A program killed with SIGKILL runs no code of its own: the kernel ends its child.
TEST(Process, ChildDiesWithTheProgramThatStartedIt) {
  test::Child starter({ZUVANT_CHILD_STARTER, "hold", "/bin/sleep", "60"});
  const auto line = starter.read_line(10s);
  ASSERT_TRUE(line);
  const pid_t child = static_cast<pid_t>(std::stol(*line));
  EXPECT_TRUE(process_alive(child));
  starter.signal(SIGKILL);
  ASSERT_TRUE(starter.wait(10s));
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
}

// The parent of a process, from /proc/<pid>/stat; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  int parent = 0;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1) {
    return 0;
  }
  return parent;
}

// Whatever the child started, at any depth, ends within moments of a program killed outright,
// which runs no code of its own; so does the child's watcher.
TEST(Process, EverythingTheChildStartedDiesWithTheProgram) {
  TempDir dir;
  const auto note = [&](const std::string& name) {
    return "echo $! > " + (dir / (name + ".tmp")).string() + "; mv " +
           (dir / (name + ".tmp")).string() + " " + (dir / name).string();
  };
  // A grandchild, one that ignores SIGTERM, and a great-grandchild.
  const std::string script = "sleep 60 & " + note("plain") + "; (trap '' TERM; exec sleep 60) & " +
                             note("stubborn") + "; sh -c 'sleep 60 & " + note("deep") +
                             "; wait' & wait";
  test::Child starter({ZUVANT_CHILD_STARTER, "hold", "/bin/sh", "-c", script});
  const auto line = starter.read_line(10s);
  ASSERT_TRUE(line);
  const pid_t child = static_cast<pid_t>(std::stol(*line));
  std::vector<pid_t> started;
  for (const char* name : {"plain", "stubborn", "deep"}) {
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / name); })) << name;
    started.push_back(static_cast<pid_t>(std::stol(read_text(dir / name))));
  }
  const pid_t watcher = parent_of(child);
  ASSERT_GT(watcher, 0);
  EXPECT_NE(watcher, starter.pid());
  for (const pid_t pid : started) EXPECT_TRUE(process_alive(pid)) << pid;

  starter.signal(SIGKILL);
  ASSERT_TRUE(starter.wait(10s));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
  for (const pid_t pid : started) {
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
  }
  EXPECT_TRUE(eventually([&] { return !process_alive(watcher); }));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
}

// The end of the program (its window closed) stops each child's whole group, also what ignores
// SIGTERM, and the runs that then end are known to have been ended by it.
TEST(Process, StopAllChildrenEndsTheirGroups) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  test::Child starter({ZUVANT_CHILD_STARTER, pid_file.string(), "/bin/sh", "-c",
                       "sh -c 'trap \"\" TERM; echo $$ > " + (dir / "pid.tmp").string() + "; mv " +
                           (dir / "pid.tmp").string() + " " + pid_file.string() +
                           "; while :; do sleep 0.05; done' & wait"});
  const auto line = starter.read_line(10s);
  ASSERT_TRUE(line);
  const pid_t leader = static_cast<pid_t>(std::stol(*line));
  EXPECT_EQ(starter.read_line(20s), "stopped");
  EXPECT_EQ(starter.read_line(10s), "stopping");
  const pid_t stubborn = static_cast<pid_t>(std::stol(read_text(pid_file)));
  EXPECT_FALSE(process_alive(stubborn));
  EXPECT_FALSE(process_group_alive(leader));
  EXPECT_EQ(starter.wait(10s), 0);
}

// Each registry stops its own children only, and after its stop starts none; another registry
// is untouched and goes on starting children.
TEST(Process, StopAllReachesTheChildrenOfItsRegistryOnly) {
  const auto stopped = own_children();
  const auto other = own_children();
  auto mine = ChildProcess::start(stopped, "/bin/sleep", {"60"}, ChildProcess::Output::Discard);
  auto theirs = ChildProcess::start(other, "/bin/sleep", {"60"}, ChildProcess::Output::Discard);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(theirs);
  stopped->stop_all(300ms);
  EXPECT_TRUE(stopped->stopping());
  EXPECT_FALSE(other->stopping());
  EXPECT_FALSE(process_group_alive(mine->pid()));
  EXPECT_TRUE(process_alive(theirs->pid()));
  EXPECT_EQ(mine->wait(), 128 + 15);
  EXPECT_EQ(ChildProcess::start(stopped, "/bin/true", {}, ChildProcess::Output::Discard).error(),
            SystemError{ECANCELED});
  auto later = ChildProcess::start(other, "/bin/true", {}, ChildProcess::Output::Discard);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->wait(), 0);
  theirs->stop_group(300ms);
  EXPECT_EQ(theirs->wait(), 128 + 15);
}

// The stand-in is started by a helper process whose pipes the test holds. The helper's run is
// over only once nothing holds those pipes any more; the stand-in then still runs, waiting for
// the test's go-ahead, and reports how it was started.
TEST(Process, DetachedStartOutlivesTheCallerInItsOwnSession) {
  test::TempDir dir;
  const auto report = dir / "report";
  test::RunOptions o;
  o.args = {ZUVANT_DETACH, ZUVANT_DETACHED_PROBE, report.string()};
  o.keep_input_open = true;
  const auto r = test::run_program(ZUVANT_DETACH, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_FALSE(std::filesystem::exists(report));  // still waiting, pipes already released

  test::write_text(dir / "report.go", "");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(report));
  const std::string text = test::read_text(report);
  int pid = 0, sid = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "pid=%d sid=%d", &pid, &sid), 2) << text;
  EXPECT_EQ(sid, pid);  // leads a session of its own
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(text.find(" fds=0:/dev/null,1:/dev/null,2:/dev/null "), std::string::npos) << text;
  EXPECT_NE(text.find(" sigpipe=default sigmask=empty"), std::string::npos) << text;
}

// A process in the middle of an exec reads for an instant as one without any environment, and a
// scan that took that for an answer would miss a marked one. A child is often still in its first
// exec when its start returns (in about one try in three here), and this one execs itself again
// and again, so a scan that does not look again misses it within these tries.
TEST(Process, AMarkedProcessInTheMiddleOfAnExecIsStopped) {
  TempDir dir;
  const auto again = dir / "again";
  test::write_text(again,
                   "#!/bin/sh\n[ \"$1\" -gt 0 ] && exec \"$0\" $(($1 - 1))\nexec sleep 60\n");
  fs::permissions(again, fs::perms::owner_all);
  const std::string mark = "ZUVANT_TEST_MARK=" + dir.path().string();
  for (int i = 0; i < 20; ++i) {
    auto child = ChildProcess::start(own_children(), again, {"1000000"},
                                     ChildProcess::Output::Discard, mark);
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(stop_marked_processes(mark, 2s));
    ASSERT_FALSE(process_alive(child->pid())) << "try " << i;
  }
}

TEST(Process, DetachedStartOfAMissingProgramFails) {
  test::TempDir dir;
  EXPECT_FALSE(start_detached(dir / "missing", {"missing"}));
}

}  // namespace
}  // namespace zuvant
