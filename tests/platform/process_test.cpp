#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.h"

namespace zuvant {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Process, ArgumentsAsTheyAreNoShellNoInput) {
  // Each argument arrives whole, nothing is expanded, and standard input is empty.
  auto child = ChildProcess::start(
      "/bin/sh", {"-c", "printf '[%s]' \"$@\"; cat; echo err >&2", "sh", "a b", "$HOME", "*;x"},
      ChildProcess::Output::Pipe);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  EXPECT_EQ(read_all(out.get()), "[a b][$HOME][*;x]");
  EXPECT_EQ(read_all(err.get()), "err\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(Process, OwnGroupAndExitCodes) {
  auto child = ChildProcess::start("/bin/sh",
                                   {"-c", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && exit 7"},
                                   ChildProcess::Output::Discard);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 7);
  auto killed = ChildProcess::start("/bin/sh", {"-c", "kill -9 $$"}, ChildProcess::Output::Discard);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait(), 128 + 9);
  EXPECT_EQ(ChildProcess::start("/nonexistent/program", {}, ChildProcess::Output::Discard).error(),
            "No such file or directory");
}

TEST(Process, StopGroupReachesChildrenThatIgnoreTerm) {
  TempDir dir;
  // The leader ends on SIGTERM; its child ignores it and must be killed.
  auto child =
      ChildProcess::start("/bin/sh",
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
    auto child = ChildProcess::start("/bin/sleep", {"30"}, ChildProcess::Output::Discard);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_alive(pid));
  }
  // Reaped: the process is gone, not even a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace zuvant
