#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;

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

TEST(Process, DetachedStartOfAMissingProgramFails) {
  test::TempDir dir;
  EXPECT_FALSE(start_detached(dir / "missing", {"missing"}));
}

}  // namespace
}  // namespace zuvant
