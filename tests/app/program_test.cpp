// The real program under Xvfb: its window and page driven through WebKitWebDriver (in test
// mode), and a second start handed over to a running program.
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/webdriver.h"
#include "support/child.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = test::Xvfb::start(why);
    if (!xvfb_) GTEST_SKIP() << "Xvfb cannot start, so the program is not tested: " << why;
    const auto run = dir_ / "run";
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0700);
    env_ = {{"DISPLAY", xvfb_->display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", dir_.path().string()},
            {"XDG_DATA_HOME", (dir_ / "share").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_RUNTIME_DIR", run.string()},
            {"ZUVANT_DOWNLOADS", (dir_ / "dl").string()},
            {"NO_AT_BRIDGE", "1"}};
  }

  // Test mode: a data folder of the test's own, no guard, and the window open to WebDriver.
  std::unique_ptr<test::Session> start_driven() {
    auto env = env_;
    env["ZUVANT_DATA_DIR"] = (dir_ / "data").string();
    if (!driver_) {
      driver_ = std::make_unique<test::WebDriver>(env, (dir_ / "driver.log").string());
      EXPECT_TRUE(driver_->ready());
    }
    auto s = std::make_unique<test::Session>(*driver_, ZUVANT_PROGRAM,
                                             std::vector<std::string>{"--automation"});
    EXPECT_EQ(s->start_error(), "");
    return s;
  }

  static json invoke(test::Session& s, const std::string& command, const json& args = nullptr) {
    const auto r = s.async_script(
        "const [command, args, done] = arguments;"
        "window.__ZUVANT__.invoke(command, args ?? undefined).then("
        "  (value) => done({ value }), (error) => done({ error }));",
        {command, args});
    EXPECT_TRUE(r) << r.error;
    return r.value;
  }

  // Waits (bounded) until `condition`, a script expression of the page, is true.
  static bool wait_for(test::Session& s, const std::string& condition) {
    for (int i = 0; i < 100; ++i) {
      if (s.script("return Boolean(" + condition + ");").value == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<test::WebDriver> driver_;
};

TEST_F(Program, WindowPageAndCommands) {
  auto s = start_driven();
  const auto rect = s->get("/window/rect");
  ASSERT_TRUE(rect) << rect.error;
  EXPECT_EQ(rect.value["width"], 1180);
  EXPECT_EQ(rect.value["height"], 760);
  EXPECT_EQ(s->script("return document.title;").value, "Zuvant Downloader");

  EXPECT_EQ(invoke(*s, "list"), (json{{"value", json::array()}}));
  EXPECT_EQ(invoke(*s, "bogus"), (json{{"error", "Command bogus not found"}}));
  EXPECT_EQ(invoke(*s, "pause", json::object()),
            (json{{"error", "command pause missing required key id"}}));
  const json tools = invoke(*s, "tools");
  EXPECT_EQ(tools["value"]["version"], "0.3.3");
  EXPECT_EQ(tools["value"]["test"], true);

  // Links added through the command reach the page through the "jobs" event.
  EXPECT_EQ(invoke(*s, "add_links",
                   {{"text", "see http://127.0.0.1:9/a.zip and http://127.0.0.1:9/b.zip"}}),
            (json{{"value", 2}}));
  EXPECT_TRUE(wait_for(*s,
                       "document.querySelectorAll('#list .row, #list [data-id]').length >= 1 || "
                       "Number(document.getElementById('n-done').textContent) + "
                       "Number(document.getElementById('n-active').textContent) + "
                       "Number(document.getElementById('n-waiting').textContent) === 2"));

  // An inline script is refused by the page's policy; the page's own script runs.
  const auto inline_ran = s->async_script(
      "const done = arguments[0];"
      "let blocked = false;"
      "document.addEventListener('securitypolicyviolation', () => { blocked = true; });"
      "const el = document.createElement('script');"
      "el.textContent = 'window.inlineRan = true;';"
      "document.body.appendChild(el);"
      "setTimeout(() => done({ ran: window.inlineRan === true, blocked }), 200);");
  ASSERT_TRUE(inline_ran) << inline_ran.error;
  EXPECT_EQ(inline_ran.value, (json{{"ran", false}, {"blocked", true}}));

  // A screenshot of the window is kept as a test artifact.
  s->async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]));");
  const auto shot = s->get("/screenshot");
  ASSERT_TRUE(shot) << shot.error;
  gsize size = 0;
  guchar* bytes = g_base64_decode(shot.value.get<std::string>().c_str(), &size);
  std::filesystem::create_directories(ZUVANT_ARTIFACTS);
  std::ofstream(std::filesystem::path(ZUVANT_ARTIFACTS) / "program.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  g_free(bytes);
  EXPECT_GT(size, 1000u);
}

TEST_F(Program, LocalStorageSurvivesARestart) {
  {
    auto s = start_driven();
    ASSERT_TRUE(s->script("localStorage.setItem('zuvant-test-key', 'kept'); return true;"));
    s->close_window();
  }
  auto again = start_driven();
  EXPECT_EQ(again->script("return localStorage.getItem('zuvant-test-key');").value, "kept");
}

// Without test mode the guard is on: a second start with "--inbox" ends at once with code 0, and
// the hand-over it was started for becomes a job of the running program.
TEST_F(Program, SecondStartHandsTheInboxToTheRunningProgram) {
  const auto data = dir_ / "share" / "Zuvant Downloader";
  test::Child first({ZUVANT_PROGRAM}, env_, {}, (dir_ / "first.log").string());
  const auto socket = dir_ / "run" / "com.zuvant.downloader.sock";
  // Set-up has run once the program has written its manifest for the browsers.
  for (int i = 0; i < 200 && !std::filesystem::exists(data / "com.zuvant.downloader.json"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  ASSERT_TRUE(std::filesystem::exists(data / "com.zuvant.downloader.json"));

  std::filesystem::create_directories(data / "inbox");
  test::write_text(
      data / "inbox" / "100-1.json",
      R"({"items":[{"url":"http://127.0.0.1:9/handed.zip"}],"page":{"title":"Handed"}})");
  test::RunOptions o;
  o.args = {ZUVANT_PROGRAM, "--inbox"};
  o.env = env_;
  o.limit = 10s;
  const auto second = test::run_program(ZUVANT_PROGRAM, o);
  EXPECT_EQ(second.exit_code, 0) << second.err;

  bool added = false;
  for (int i = 0; i < 50 && !added; ++i) {
    if (std::filesystem::exists(data / "downloads.json")) {
      added = test::read_text(data / "downloads.json").find("handed.zip") != std::string::npos;
    }
    if (!added) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(added);
  EXPECT_FALSE(std::filesystem::exists(data / "inbox" / "100-1.json"));
  first.signal(SIGTERM);
  first.wait(10s);
}

}  // namespace
}  // namespace zuvant
