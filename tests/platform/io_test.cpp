/*
 * Checks the descriptor helpers over a real pipe: read_exact gathering pieces that arrive apart,
 * and wait_readable reporting both waiting input and the end of input.
 */
#include "platform/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace zuvant {
namespace {

// Closes each end still open when it is destroyed. close_writer marks the writer -1 so it is not
// closed twice.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(Io, ReadExactGathersShortWritesAndRefusesAnEarlyEnd) {
  Pipe p;
  std::thread writer([&] {
    for (const char* piece : {"ab", "cde", "f"}) {
      EXPECT_TRUE(write_all(p.fds[1], piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.close_writer();
  });
  char buf[4] = {};
  // The writer's 20 ms pauses make the 4 bytes arrive as separate short writes.
  EXPECT_TRUE(read_exact(p.fds[0], buf, 4));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_FALSE(read_exact(p.fds[0], buf, 4));  // only "ef" is left before the end
  writer.join();
}

TEST(Io, WaitReadableSaysWhenInputOrTheEndCame) {
  Pipe p;
  // The call gives 0 after the timeout when nothing is waiting. The end of input also counts as
  // readable, and read_some then returns 0.
  EXPECT_EQ(wait_readable(p.fds[0], 10), 0);
  ASSERT_TRUE(write_all(p.fds[1], "x"));
  EXPECT_EQ(wait_readable(p.fds[0], 1000), 1);
  char c;
  EXPECT_EQ(read_some(p.fds[0], &c, 1), 1);
  p.close_writer();
  EXPECT_EQ(wait_readable(p.fds[0], 1000), 1);
  EXPECT_EQ(read_some(p.fds[0], &c, 1), 0);
}

}  // namespace
}  // namespace zuvant
