// The real program under Xvfb: its window and page driven through WebKitWebDriver (in test
// mode), and a second start handed over to a running program.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/extension.h"
#include "shell/webdriver.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/http_server.h"
#include "support/missing_part.h"
#include "support/process.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "support/window_pixels.h"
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
    if (!xvfb_) SKIP_OR_FAIL_UNDER_CI("Xvfb cannot start, so the program is not tested: " << why);
    env_ = test::desktop_env(*xvfb_, dir_.path());
  }

  // Test mode: a data folder of the test's own, no guard, and the window open to WebDriver.
  std::unique_ptr<test::Session> start_driven(const std::string& program = ZUVANT_PROGRAM) {
    auto env = env_;
    env["ZUVANT_DATA_DIR"] = (dir_ / "data").string();
    if (!driver_) {
      driver_ = std::make_unique<test::WebDriver>(env, (dir_ / "driver.log").string());
      EXPECT_TRUE(driver_->ready());
    }
    auto s = std::make_unique<test::Session>(*driver_, program,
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

  // The program as installed: its file and this version's window module in a folder of their own.
  struct Installed {
    std::filesystem::path bin, program, module;
  };
  Installed install_copy() {
    Installed i{dir_ / "bin", dir_ / "bin" / "zuvant-downloader",
                dir_ / "bin" / "zuvant-shell-0.3.3.so"};
    std::filesystem::create_directories(i.bin);
    std::filesystem::copy_file(ZUVANT_PROGRAM, i.program);
    std::filesystem::copy_file(ZUVANT_SHELL_MODULE, i.module);
    return i;
  }

  // The next release on a loopback HTTPS server, its files at "/program" and "/module" signed by a
  // maker's key of the test's own; the manifest names `program_url` and `module_url` (paths of the
  // server) for them. The programs started from now on ask this server for updates.
  struct Offer {
    std::unique_ptr<test::UpdateServer> server;
    std::string program, module;  // the release's bytes
  };
  Offer offer_next_release(const std::string& program_url, const std::string& module_url,
                           const std::optional<std::string>& notes = std::nullopt) {
    std::filesystem::create_directories(dir_ / "server");
    const auto key = test::make_signing_key(dir_ / "server", "maker");
    Offer o{std::make_unique<test::UpdateServer>(dir_ / "server"),
            test::read_text(ZUVANT_NEXT_PROGRAM), test::read_text(ZUVANT_NEXT_MODULE)};
    const std::string comment = "Zuvant Downloader " ZUVANT_NEXT_VERSION;
    o.server->serve("/program", 200, o.program);
    o.server->serve("/module", 200, o.module);
    const std::string& program_bytes = program_url == "/program" ? o.program : o.module;
    const std::string& module_bytes = module_url == "/module" ? o.module : o.program;
    json manifest = {{"version", ZUVANT_NEXT_VERSION},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", o.server->url(program_url)},
                         {"signature", test::sign_data(key, program_bytes, comment)},
                         {"module",
                          {{"url", o.server->url(module_url)},
                           {"signature", test::sign_data(key, module_bytes, comment)}}}}}}}};
    if (notes) manifest["notes"] = *notes;
    o.server->serve("/latest.json", 200, manifest.dump());
    env_["ZUVANT_TEST_UPDATE_URL"] = o.server->url("/latest.json");
    env_["ZUVANT_TEST_UPDATE_CA"] = o.server->ca_file();
    env_["ZUVANT_TEST_UPDATE_KEY"] = key.pubkey;
    return o;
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

  // A pasted link downloads from a loopback server to done, and the page hears of it through the
  // "jobs" event: the finished file shows in the Finished view.
  const std::string content = test::pattern_bytes(2 * 1024 * 1024 + 5);
  test::TestServer server;
  test::ServedFile file(content);
  server.route("/files/report.pdf", file.handler());
  EXPECT_EQ(invoke(*s, "add_links", {{"text", "see " + server.url("/files/report.pdf") + " now"}}),
            (json{{"value", 1}}));
  EXPECT_TRUE(wait_for(*s, "document.getElementById('n-done').textContent === '1'"));
  const json list = invoke(*s, "list")["value"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "done");
  EXPECT_EQ(test::sha256_hex(test::read_text(list[0]["saved"].get<std::string>())),
            test::sha256_hex(content));
  ASSERT_TRUE(s->script("document.querySelector('[data-view=done]').click(); return true;"));
  EXPECT_TRUE(wait_for(*s, "document.querySelector('#list').textContent.includes('report.pdf')"));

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

  // The window's pixels, as the X server has them, are kept as a test artifact.
  const std::string png = test::window_png(xvfb_->display(), "Zuvant Downloader");
  std::filesystem::create_directories(ZUVANT_ARTIFACTS);
  std::ofstream(std::filesystem::path(ZUVANT_ARTIFACTS) / "program.png", std::ios::binary) << png;
  EXPECT_GT(png.size(), 1000u);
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
  // Up to 30 s: the window's libraries start slowly on a loaded machine.
  for (int i = 0; i < 600 && !std::filesystem::exists(data / "com.zuvant.downloader.json"); ++i) {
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
  o.limit = 30s;
  const auto second = test::run_program(ZUVANT_PROGRAM, o);
  EXPECT_EQ(second.exit_code, 0) << second.err;

  bool added = false;
  for (int i = 0; i < 1500 && !added; ++i) {  // up to 30 s: a loaded machine is slow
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

// Without a runtime folder the guard lives in the data folder. When another user made its folder
// first, every start fails and says why, before any window or set-up: none becomes a second
// program beside one that it cannot see.
TEST_F(Program, ForeignGuardFolderStopsTheStart) {
  env_["XDG_RUNTIME_DIR"] = std::nullopt;
  const auto data = dir_ / "share" / "Zuvant Downloader";
  const auto folder = data / "instance";
  if (::geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("giving a folder to another user needs root");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  test::RunOptions o;
  o.args = {ZUVANT_PROGRAM};
  o.env = env_;
  o.limit = 30s;
  const auto r = test::run_program(ZUVANT_PROGRAM, o);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "Zuvant Downloader could not start: the single-instance guard's folder " +
                       folder.string() + " belongs to another user\n");
  EXPECT_FALSE(std::filesystem::exists(data / "com.zuvant.downloader.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "downloads.json"));
}

// The process that listens on a Unix socket, from the credentials the socket reports.
pid_t guard_owner(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

// Outside test mode, a hand-over from the browser reaches a program that nothing has started yet:
// the bridge starts it, detached, and the link is downloaded.
TEST_F(Program, BridgeStartsTheProgramWhenNoneRuns) {
  const std::string content = test::pattern_bytes(300 * 1024 + 7);
  test::TestServer server;
  test::ServedFile file(content);
  server.route("/files/handed.bin", file.handler());
  const json request = {
      {"type", "download"},
      {"page", {{"url", server.url("/")}, {"title", "Handed"}}},
      {"items", {{{"url", server.url("/files/handed.bin")}, {"title", "handed"}, {"ext", "bin"}}}},
      {"headers", json::object()},
      {"cookies", json::array()}};
  const std::string body = request.dump();
  const auto n = static_cast<uint32_t>(body.size());
  test::RunOptions o;
  o.args = {ZUVANT_PROGRAM, std::string(kAllowedOrigin)};
  o.input = std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                        static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)} +
            body;
  o.env = env_;
  const auto bridge = test::run_program(ZUVANT_PROGRAM, o);
  ASSERT_EQ(bridge.exit_code, 0) << bridge.err;
  EXPECT_EQ(bridge.out.substr(4), R"({"ok":true})");

  const auto target = dir_ / "dl" / "Zuvant" / "Handed" / "handed.bin";
  bool arrived = false;
  for (int i = 0; i < 600 && !arrived; ++i) {  // up to 30 s: a loaded machine is slow
    arrived =
        std::filesystem::exists(target) && std::filesystem::file_size(target) == content.size();
    if (!arrived) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(test::sha256_hex(test::read_text(target)), test::sha256_hex(content));

  // The program that the bridge started is the one holding the single-instance guard; it is not
  // this test's child, so it is found through the guard's socket and ended.
  const pid_t started = guard_owner(dir_ / "run" / "com.zuvant.downloader.sock");
  ASSERT_GT(started, 0);
  EXPECT_NE(::getsid(started), ::getsid(0));  // detached: a session of its own
  ::kill(started, SIGTERM);
  for (int i = 0; i < 200 && ::kill(started, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
}

// A stand-in for yt-dlp in a folder of its own that comes first in PATH: it refuses the newer
// options, notes whether the escaped grandchild of the previous run is still alive, starts a
// grandchild that ignores SIGTERM (as ffmpeg might) and, when the file "escape" is in its folder,
// one that leaves its process group (a session of its own), reports once and then waits for a
// long time.
std::filesystem::path fake_site_reader(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  test::write_text(dir / "yt-dlp",
                   "#!/bin/sh\n"
                   "D='" +
                       d +
                       "'\n"
                       "if [ \"$#\" = 3 ] && [ \"$3\" = --dump-user-agent ]; then exit 2; fi\n"
                       "if [ -s \"$D/escaped\" ]; then\n"
                       "  s=$(cut -d' ' -f3 /proc/$(cat \"$D/escaped\")/stat 2>/dev/null)\n"
                       "  echo \"${s:-gone}\" >> \"$D/earlier\"\n"
                       "fi\n"
                       "(trap '' TERM; exec sleep 120) >/dev/null 2>&1 &\n"
                       "echo $! > \"$D/g.tmp\"; mv \"$D/g.tmp\" \"$D/grandchild\"\n"
                       "if [ -e \"$D/escape\" ]; then\n"
                       // The escaped one names itself once it has left the group.
                       "  setsid sh -c 'echo $$ > \"$1/e.tmp\"; mv \"$1/e.tmp\" \"$1/escaped\";"
                       " exec sleep 120' sh \"$D\" >/dev/null 2>&1 &\n"
                       "fi\n"
                       "echo $$ > \"$D/r.tmp\"; mv \"$D/r.tmp\" \"$D/reader\"\n"
                       "printf 'ZUVANT{\"downloaded_bytes\":1,\"total_bytes\":100}\\n'\n"
                       "exec sleep 120\n");
  std::filesystem::permissions(dir / "yt-dlp", std::filesystem::perms::owner_all);
  return dir;
}

// A saved list with one site job waiting to start.
void save_site_job(const std::filesystem::path& data, const std::filesystem::path& folder) {
  const json job = {{"id", 1},
                    {"how", "site"},
                    {"kind", "video"},
                    {"url", "https://media.example/watch?v=1"},
                    {"title", "clip"},
                    {"group", "g"},
                    {"site", "media.example"},
                    {"folder", folder.string()},
                    {"name", "clip"},
                    {"ext", "mp4"},
                    {"state", "waiting"},
                    {"added", 1}};
  std::filesystem::create_directories(data);
  test::write_text(data / "downloads.json", json::array({job}).dump(2));
}

pid_t read_pid_file(const std::filesystem::path& path) {
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return std::filesystem::exists(path) ? static_cast<pid_t>(std::stol(test::read_text(path))) : 0;
}

// Alive and not a zombie.
bool running(pid_t pid) {
  const auto stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!std::filesystem::exists(stat)) return false;
  const std::string text = test::read_text(stat);
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Processes that a test leaves behind on purpose (orphans), killed when it ends however it ends.
struct KillAtEnd {
  std::vector<pid_t> pids;
  ~KillAtEnd() {
    for (pid_t p : pids) {
      if (p > 0) ::kill(p, SIGKILL);
    }
  }
};

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Closing the window ends the program and everything its site job started; the job is kept for
// the next start, not failed.
TEST_F(Program, ClosingTheWindowStopsTheSiteReader) {
  const auto tools = fake_site_reader(dir_ / "fake");
  env_["PATH"] = tools.string() + ":/usr/bin:/bin";
  save_site_job(dir_ / "data", dir_ / "dl" / "clips");
  auto s = start_driven();
  const pid_t reader = read_pid_file(tools / "reader");
  const pid_t grandchild = read_pid_file(tools / "grandchild");
  KillAtEnd cleanup{{grandchild}};
  ASSERT_GT(reader, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(running(reader));
  s->close_window();
  EXPECT_TRUE(ends_within(reader, 10s));
  EXPECT_TRUE(ends_within(grandchild, 10s));
  const auto saved = json::parse(test::read_text(dir_ / "data" / "downloads.json"));
  EXPECT_NE(saved[0]["state"], "failed") << saved.dump();
}

// A program killed outright takes its yt-dlp with it, and within moments everything that yt-dlp
// started in its process group. What left the group lives on; a new start of the same job waits
// until that is gone too, so that two runs never write one file.
TEST_F(Program, AfterAKillTheSiteReaderNeverRunsTwice) {
  const auto tools = fake_site_reader(dir_ / "fake");
  test::write_text(tools / "escape", "");
  auto env = env_;
  env["PATH"] = tools.string() + ":/usr/bin:/bin";
  env["ZUVANT_DATA_DIR"] = (dir_ / "data").string();
  save_site_job(dir_ / "data", dir_ / "dl" / "clips");
  KillAtEnd cleanup;
  pid_t escaped = 0;
  {
    test::Child program({ZUVANT_PROGRAM}, env, {}, (dir_ / "first.log").string());
    const pid_t reader = read_pid_file(tools / "reader");
    const pid_t grandchild = read_pid_file(tools / "grandchild");
    escaped = read_pid_file(tools / "escaped");
    cleanup.pids = {escaped};
    ASSERT_GT(reader, 0);
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(escaped, 0);
    program.signal(SIGKILL);
    program.wait(10s);
    EXPECT_TRUE(ends_within(reader, 3s));
    EXPECT_TRUE(ends_within(grandchild, 3s));  // ignores SIGTERM, in yt-dlp's group
  }
  EXPECT_TRUE(running(escaped));
  std::filesystem::remove(tools / "reader");  // the escaped one's file stays for the next run
  std::filesystem::remove(tools / "escape");
  save_site_job(dir_ / "data", dir_ / "dl" / "clips");

  test::Child again({ZUVANT_PROGRAM}, env, {}, (dir_ / "second.log").string());
  const pid_t reader = read_pid_file(tools / "reader");
  ASSERT_GT(reader, 0);
  cleanup.pids.push_back(read_pid_file(tools / "grandchild"));
  // The new run started only once the earlier run's escaped grandchild was gone.
  const std::string earlier = test::read_text(tools / "earlier");
  EXPECT_TRUE(earlier == "gone\n" || earlier == "Z\n") << earlier;
  EXPECT_FALSE(running(escaped));
}

// Whatever breaks the list or the header bar in the page as shown: a text that wraps, spills out
// of its box or leaves its cell, a cut button, a row wider than the list, a name column narrower
// than a readable width, the Save button of Settings out of sight. An empty array when none.
constexpr const char* kLayoutFaults = R"js(
  const out = [];
  const list = document.getElementById('list');
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
  const what = (e) => e.tagName + ' "' + e.textContent.slice(0, 40) + '"';
  if (list.scrollWidth > list.clientWidth) out.push('the list scrolls sideways');
  if (document.documentElement.scrollWidth > innerWidth) out.push('the page scrolls sideways');
  const texts = [...document.querySelectorAll('#list .item *, #list .group *, .bar > *, .bar button')]
    .filter((e) => e.getClientRects().length &&
      [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.nodeValue.trim()));
  for (const e of texts) {
    const range = document.createRange();
    range.selectNodeContents(e);
    if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) out.push('wraps: ' + what(e));
    const s = getComputedStyle(e);
    const cut = e.scrollWidth > e.clientWidth + 0.5;
    if (cut && (e.tagName === 'BUTTON' || s.textOverflow !== 'ellipsis' || s.overflowX !== 'hidden')) {
      out.push('spills out: ' + what(e));
    }
    const cell = e.closest('.item > *, .group, .bar');
    if (cell && !inside(e.getBoundingClientRect(), cell.getBoundingClientRect())) out.push('leaves its cell: ' + what(e));
  }
  for (const row of list.hidden ? [] : list.querySelectorAll('.item')) {
    if (!inside(row.getBoundingClientRect(), list.getBoundingClientRect())) out.push('a row leaves the list');
    if (row.children[1].getBoundingClientRect().width < 130) out.push('a narrow name: ' + what(row));
    for (const b of row.querySelectorAll('button')) {
      if (!inside(b.getBoundingClientRect(), row.getBoundingClientRect())) out.push('a button leaves its row');
    }
  }
  const save = document.getElementById('s-save');
  if (save && !document.getElementById('settings').hidden) {
    const r = save.getBoundingClientRect();
    if (document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== save) out.push('Save is out of sight');
  }
  return out;
)js";

// The width and height of a PNG image.
std::pair<int, int> png_size(const std::string& png) {
  const auto at = [&](size_t i) {
    return static_cast<int>(
        static_cast<unsigned char>(png[i]) << 24 | static_cast<unsigned char>(png[i + 1]) << 16 |
        static_cast<unsigned char>(png[i + 2]) << 8 | static_cast<unsigned char>(png[i + 3]));
  };
  return png.size() < 24 ? std::pair{0, 0} : std::pair{at(16), at(20)};
}

// The page with jobs in every state, as the user sees it at the window's default size and at its
// minimum size: the Downloading view (a download under way and a paused one), the Finished view
// (done, a failure with a long error, protected) and Settings, each kept as an artifact and each
// without a fault of layout.
TEST_F(Program, JobsInEveryStateOnScreen) {
  test::TestServer server;
  test::FileBehaviour paced;
  paced.rate = 300000;
  test::ServedFile slow(test::pattern_bytes(64 * 1024 * 1024), paced);
  server.route("/big/holiday-video.mp4", slow.handler());

  const std::string folder = (dir_ / "dl").string();
  const auto job = [&](int id, const std::string& state, const std::string& url,
                       const std::string& name, const std::string& ext, const std::string& more) {
    json j = {{"id", id},
              {"how", "file"},
              {"kind", ext == "mp4" ? "video" : "file"},
              {"url", url},
              {"title", name},
              {"group", "Example page"},
              {"site", "example.org"},
              {"folder", folder},
              {"name", name},
              {"ext", ext},
              {"state", state},
              {"added", 1765650000}};
    j.update(json::parse(more));
    return j;
  };
  const json saved = {
      job(1, "waiting", server.url("/big/holiday-video.mp4"), "holiday-video", "mp4", "{}"),
      job(2, "paused", "https://example.org/linux.iso", "linux-installer", "iso",
          R"({"done":734003200,"total":2147483648,"parts":[1,1,1,1,1,0.6,0,0,0,0,0,0,0,0,0,0]})"),
      job(3, "done", "https://example.org/report.pdf", "annual-report", "pdf",
          R"({"done":5242880,"total":5242880,"finished":1765491660,"parts":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})"),
      job(4, "failed", "https://downloads.example.org/gone.zip", "broken-link", "zip",
          R"j({"error":"Could not reach the site: error sending request for url (https://downloads.example.org/gone.zip): client error (Connect): tcp connect error: Connection refused (os error 111)","group":"A page whose title is far longer than any window is wide, as the titles of some pages are: it goes on and on"})j"),
      job(5, "protected", "https://example.org/locked.m3u8", "locked-stream", "mp4",
          R"({"error":"Protected: this video is locked with copy protection, so it can't be saved"})"),
  };
  std::filesystem::create_directories(dir_ / "data");
  test::write_text(dir_ / "data" / "downloads.json", saved.dump(2));
  test::write_text(dir_ / "data" / "settings.json",
                   R"({"folder":"/tmp","connections":4,"at_once":1})");

  auto s = start_driven();
  const auto keep = [&](const std::string& name, int width, int height) {
    s->async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]));");
    EXPECT_EQ(s->script(kLayoutFaults).value, json::array()) << name;
    const std::string png = test::window_png(xvfb_->display(), "Zuvant Downloader");
    std::filesystem::create_directories(ZUVANT_ARTIFACTS);
    std::ofstream(std::filesystem::path(ZUVANT_ARTIFACTS) / name, std::ios::binary) << png;
    EXPECT_EQ(png_size(png), std::pair(width, height)) << name;
  };
  const auto show = [&](const std::string& view, const std::string& ready) {
    ASSERT_TRUE(s->script("document.querySelector('[data-view=" + view + "]').click(); return 1;"));
    EXPECT_TRUE(wait_for(*s, ready)) << view;
  };
  for (const auto& [width, height] : {std::pair{1180, 760}, std::pair{860, 560}}) {
    const auto rect = s->post("/window/rect", {{"width", width}, {"height", height}});
    ASSERT_TRUE(rect) << rect.error;
    EXPECT_TRUE(wait_for(*s, "innerWidth === " + std::to_string(width) +
                                 " && innerHeight === " + std::to_string(height)));
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The download is under way once the page shows its speed.
    show("active",
         "document.getElementById('n-active').textContent === '2' && "
         "/\\/s/.test(document.querySelector('#list').textContent)");
    keep("program-downloading-" + size + ".png", width, height);
    show("done", "document.querySelector('#list').textContent.includes('annual-report')");
    EXPECT_EQ(s->script("return document.getElementById('n-done').textContent;").value, "3");
    keep("program-finished-" + size + ".png", width, height);
    show("settings", "document.getElementById('s-save')");
    keep("program-settings-" + size + ".png", width, height);
  }
  invoke(*s, "pause_all");
}

// The processes running `program` (not a replaced file of that name).
std::vector<pid_t> processes_of(const std::filesystem::path& program) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == program && !ec) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// The program as installed (its file and its window module in a folder of its own) learns of a
// signed newer version through its page, installs it from a loopback HTTPS server on the user's
// word, and restarts into it: the new program file runs with the new module, and removes the old
// module, which the update noted, once its window is up.
TEST_F(Program, UpdatesThroughThePageAndRestartsIntoTheNewVersion) {
  const auto [bin, program, old_module] = install_copy();
  const auto new_module = bin / ("zuvant-shell-" ZUVANT_NEXT_VERSION ".so");
  const auto offer = offer_next_release("/program", "/module", "A lighter bridge");
  const auto& server = *offer.server;
  const std::string& next_program = offer.program;
  const std::string& next_module = offer.module;

  auto s = start_driven(program.string());
  // Files of the user's beside the program whose names look like an update's: the new program's
  // start removes only what the update noted, and these stay.
  const std::vector<std::filesystem::path> users = {bin / "zuvant-shell-0.1.0.so",
                                                    bin / ".zuvant-downloader.update-abc123",
                                                    bin / ".zuvant-shell-0.3.9.so.update-x9Y8z7"};
  for (const auto& path : users) test::write_text(path, "the user's");
  EXPECT_EQ(invoke(*s, "check_update"),
            (json{{"value", {{"notes", "A lighter bridge"}, {"version", ZUVANT_NEXT_VERSION}}}}));
  // What the user sees: the Settings view's check finds the version and offers the update.
  ASSERT_TRUE(s->script("document.querySelector('[data-view=settings]').click(); return true;"));
  ASSERT_TRUE(wait_for(*s, "document.getElementById('s-check')"));
  ASSERT_TRUE(s->script("document.getElementById('s-check').click(); return true;"));
  EXPECT_TRUE(
      wait_for(*s, "document.getElementById('s-upd').textContent === 'Version " ZUVANT_NEXT_VERSION
                   " is ready.'"));
  ASSERT_TRUE(wait_for(*s, "document.getElementById('b-update')"));
  EXPECT_EQ(server.hits("/program"), 0);
  ASSERT_TRUE(s->script("document.getElementById('b-update').click(); return true;"));

  // The new program removes the old module once its window is up, and then the record
  // (bounded: 60 s).
  const auto record = dir_ / "data" / "update-files";
  for (int i = 0;
       i < 600 && (std::filesystem::exists(old_module) || std::filesystem::exists(record)); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(std::filesystem::exists(old_module));
  for (const auto& path : users) EXPECT_EQ(test::read_text(path), "the user's") << path;
  // Nothing else of the update's is left: no temporary or kept file, no record.
  for (const auto& e : std::filesystem::directory_iterator(bin)) {
    if (std::find(users.begin(), users.end(), e.path()) != users.end()) continue;
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(test::read_text(program), next_program);
  EXPECT_EQ(test::read_text(new_module), next_module);
  EXPECT_EQ(server.hits("/program"), 1);
  EXPECT_EQ(server.hits("/module"), 1);

  // It runs the new file with the new module.
  const auto running = processes_of(program);
  ASSERT_EQ(running.size(), 1u);
  const std::string maps = test::read_text("/proc/" + std::to_string(running[0]) + "/maps");
  EXPECT_NE(maps.find(new_module.string()), std::string::npos);
  EXPECT_EQ(maps.find("zuvant-shell-0.3.3.so"), std::string::npos);
  // And it is the new version: its bridge mode says so.
  test::RunOptions o;
  o.args = {program.string(), "chrome-extension://ofhkppjfljljflbbbhlanokeilcbjapo/"};
  o.input = std::string("\x10\0\0\0", 4) + R"({"type":"hello"})";
  o.env = {{"ZUVANT_DATA_DIR", (dir_ / "data").string()}};
  const auto hello = test::run_program(program.string(), o);
  EXPECT_NE(hello.out.find(R"("app":")" ZUVANT_NEXT_VERSION R"(")"), std::string::npos)
      << hello.out;

  for (const pid_t pid : running) ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !processes_of(program).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processes_of(program).empty());
}

// A release whose two files are swapped, each with a good signature of its own for the offered
// version, is refused through the page with the reason: the program file and its module stay as
// they were, the program runs on, and it starts again.
TEST_F(Program, RefusesASwappedRelease) {
  const auto [bin, program, module] = install_copy();
  // The program's address serves the module and the module's the program.
  const auto offer = offer_next_release("/module", "/program");
  const auto& server = *offer.server;

  auto s = start_driven(program.string());
  EXPECT_EQ(invoke(*s, "install_update"),
            (json{{"error",
                   "The update's program does not fit this computer: it is a shared library, not "
                   "a program"}}));
  EXPECT_EQ(server.hits("/program"), 1);
  EXPECT_EQ(server.hits("/module"), 1);
  EXPECT_EQ(test::read_text(program), test::read_text(ZUVANT_PROGRAM));
  EXPECT_EQ(test::read_text(module), test::read_text(ZUVANT_SHELL_MODULE));
  EXPECT_FALSE(std::filesystem::exists(bin / ("zuvant-shell-" ZUVANT_NEXT_VERSION ".so")));
  for (const auto& e : std::filesystem::directory_iterator(bin)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
  // It runs on, and starts again.
  EXPECT_EQ(invoke(*s, "list"), (json{{"value", json::array()}}));
  s.reset();
  auto again = start_driven(program.string());
  EXPECT_EQ(invoke(*again, "list"), (json{{"value", json::array()}}));
}

}  // namespace
}  // namespace zuvant
