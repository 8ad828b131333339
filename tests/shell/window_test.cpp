// The real window under Xvfb: the shell with a tiny test page (tests/shell/page) and test hooks
// (shell_host.cpp), driven through WebKitWebDriver.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/webdriver.h"
#include "support/missing_part.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/window_pixels.h"
#include "support/xvfb.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The host's policy with one hash source added to script-src, as the page's own document is
// expected to be served with it.
constexpr const char* kPolicyWithHash =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'sha256-qT8WreDvdpci8XQgMlsyWRbcVXFeMqwMM3Oh0wro/r4='";

// Each test gets its own temporary directory, Xvfb server, desktop environment built from both,
// and a WebDriver logging into that directory. Members are destroyed in reverse order, so the
// driver stops before the server and the directory go.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = test::Xvfb::start(why);
    if (!xvfb_) SKIP_OR_FAIL_UNDER_CI("Xvfb cannot start, so the window is not tested: " << why);
    // The driver gets this environment, and so do the programs it starts, so they all use this
    // test's display.
    env_ = test::desktop_env(*xvfb_, dir_.path());
    driver_ = std::make_unique<test::WebDriver>(env_, log_path());
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start: " << log();
  }

  std::string log_path() const { return (dir_ / "driver.log").string(); }
  // Empty when the driver never wrote a log, so failure messages can always append it.
  std::string log() const {
    return std::filesystem::exists(log_path()) ? test::read_text(log_path()) : std::string();
  }

  // Each start is a new session running the host with the test page folder as its first argument
  // and extra arguments after it. A start error is reported without stopping the test, so callers
  // check start_error where it matters.
  std::unique_ptr<test::Session> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {ZUVANT_TEST_PAGE};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<test::Session>(*driver_, ZUVANT_SHELL_HOST, args);
    EXPECT_EQ(s->start_error(), "") << log();
    return s;
  }

  // Calls a command through the page's global object: {"value": reply} or {"error": text}.
  static json invoke(test::Session& s, const std::string& command, const json& args) {
    // The page's invoke promise settles into done as {value} or {error, type}. The type shows
    // whether the rejection reason is a plain string.
    const auto r = s.async_script(
        "const [command, args, done] = arguments;"
        "window.__ZUVANT__.invoke(command, args).then("
        "  (value) => done({ value }),"
        "  (error) => done({ error, type: typeof error }));",
        {command, args});
    EXPECT_TRUE(r) << r.error;
    return r.value;
  }

  // Runs an X11 tool against this test's display, expects exit code 0 and returns its standard
  // output.
  std::string x11_tool(const std::string& tool, const std::vector<std::string>& args) {
    test::RunOptions o;
    o.args = {tool, "-display", xvfb_->display()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    const auto r = test::run_program(tool, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<test::WebDriver> driver_;
};

struct Rgb {
  int r, g, b;
};

// The pixel at (x, y) of a PNG image.
std::optional<Rgb> pixel(const std::string& png, int x, int y, int& width, int& height) {
  // Decodes the PNG through a loader and reads the first three channels at (x, y). Width and
  // height are set whenever the image decodes, even when the point lies outside it, so a failure
  // can report the size seen.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                          nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  std::optional<Rgb> out;
  if (image) {
    width = gdk_pixbuf_get_width(image);
    height = gdk_pixbuf_get_height(image);
    if (x < width && y < height) {
      const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                        x * gdk_pixbuf_get_n_channels(image);
      out = Rgb{p[0], p[1], p[2]};
    }
  }
  g_object_unref(loader);
  return out;
}

TEST_F(Window, OpensAtItsSizeWithTitleIconAndBackgroundAndKeepsItsMinimumSize) {
  auto s = start();
  const auto rect = s->get("/window/rect");
  ASSERT_TRUE(rect) << rect.error;
  // The WebDriver rect must match the host's configured 900 by 600.
  EXPECT_EQ(rect.value["width"], 900);
  EXPECT_EQ(rect.value["height"], 600);

  // Seen from the X server: the window's title, size and icon.
  const std::string info = x11_tool("/usr/bin/xwininfo", {"-name", "Shell Test"});
  EXPECT_NE(info.find("Width: 900"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 600"), std::string::npos) << info;
  // xprop must see a 32 by 32 icon, the size of the one the host draws.
  const std::string icon = x11_tool("/usr/bin/xprop", {"-name", "Shell Test", "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);

  // The window's pixels, as the X server has them, are kept as an artifact; away from the text,
  // the page shows the background. The first frames may not be painted yet, so they are taken
  // again until they are (bounded).
  std::string png;
  std::optional<Rgb> bg;
  int width = 0, height = 0;
  // A capture counts as unpainted while it fails to decode or the sample point at (850, 550) is
  // black. It is retried every 50 ms for up to 15 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  do {
    png = test::window_png(xvfb_->display(), "Shell Test");
    bg = pixel(png, 850, 550, width, height);
    if (!bg || (bg->r == 0 && bg->g == 0 && bg->b == 0)) std::this_thread::sleep_for(50ms);
  } while ((!bg || (bg->r == 0 && bg->g == 0 && bg->b == 0)) &&
           std::chrono::steady_clock::now() < deadline);
  // The last capture is saved before the checks, so a failed run still leaves its picture.
  std::filesystem::create_directories(ZUVANT_ARTIFACTS);
  std::ofstream(std::filesystem::path(ZUVANT_ARTIFACTS) / "window.png", std::ios::binary) << png;
  ASSERT_TRUE(bg) << "screenshot of " << width << "x" << height;
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 600);
  // 8, 17 and 16 are the red, green and blue of the host's configured background.
  EXPECT_EQ(bg->r, 8);
  EXPECT_EQ(bg->g, 17);
  EXPECT_EQ(bg->b, 16);

  // A request for 300 by 200 is raised to the host's 700 by 500 minimum.
  const auto smaller = s->post("/window/rect", {{"width", 300}, {"height", 200}});
  ASSERT_TRUE(smaller) << smaller.error;
  EXPECT_EQ(smaller.value["width"], 700);
  EXPECT_EQ(smaller.value["height"], 500);
}

// The web process takes a second or more to show the page's first frame; until then the window
// shows its own background, which must be the configured colour and never the theme's light one.
TEST_F(Window, IsDarkFromItsFirstFrame) {
  // The sampler is made before the program starts, so the earliest frames of the window can be
  // caught.
  test::WindowPixels pixels(xvfb_->display(), "Shell Test");
  auto s = start();
  // Waiting two animation frames in the page, then 300 ms more, lets the page paint before
  // sampling stops.
  ASSERT_TRUE(s->async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]));"));
  std::this_thread::sleep_for(300ms);
  const auto samples = pixels.stop();
  ASSERT_FALSE(samples.empty()) << "the window was never seen";
  std::string light;
  for (const auto& f : samples) {
    // Only the first light frame is described: its count of light pixels, its time after the
    // start, and its centre colour as six hex digits.
    if (f.light > 0 && light.empty()) {
      char centre[8];
      std::snprintf(centre, sizeof centre, "%06x", f.centre);
      light = std::to_string(f.light) + " light pixels " + std::to_string(f.at.count()) +
              " ms after the start, the middle #" + centre;
    }
  }
  EXPECT_EQ(light, "") << samples.size() << " frames seen";
  // Once painted (before or after the page), the window shows the configured colour.
  EXPECT_EQ(samples.back().centre, 0x081110u);
  EXPECT_EQ(samples.back().width, 900);
}

// The cases run in order against one program, so setup_runs is checked after echo and later have
// run, and must still be 1.
TEST_F(Window, CommandsAnswerWithJsonValuesAndRejectWithTheHandlersText) {
  auto s = start();
  // The global object exists before the page's own script runs.
  EXPECT_EQ(s->script("return window.bridgeAtStart;").value, "object");

  // The round trip must keep the largest unsigned 64-bit id, an array of mixed types, and text
  // with a quote, a backslash, a newline, U+2028, a closing script tag and non-ASCII.
  const json nested = {{"id", 18446744073709551615u},
                       {"list", {true, nullptr, 1.5, "x"}},
                       {"text", "quote \" backslash \\ line\nend \u2028 </script> \xc3\xbc"}};
  struct Case {
    std::string command;
    json args;
    json want;
  };
  // A null argument reaches the host as an empty object. The last case has no matching branch in
  // the host, so its rejection text comes from the host's fallback.
  const Case cases[] = {
      {"echo", nested, {{"value", nested}}},
      {"echo", nullptr, {{"value", json::object()}}},  // no arguments: an empty object
      {"later", {{"n", 2}}, {{"value", {{"n", 2}}}}},  // replied from another thread
      {"setup_runs", json::object(), {{"value", 1}}},  // set-up ran once, before any command
      {"fail", {{"text", "disk full: \"D:\\\""}},
       {{"error", "disk full: \"D:\\\""}, {"type", "string"}}},
      {"List", json::object(), {{"error", "Command List not found"}, {"type", "string"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(*s, c.command, c.args), c.want) << c.command;
  }
}

// The host raises the event on a worker thread and joins that thread before replying, but delivery
// to the page is still polled for below.
TEST_F(Window, EventsReachListenersAsJsonValuesFromAnyThread) {
  auto s = start();
  const json payload = {{"jobs", {{{"id", 1}, {"name", "a \"b\" \u2028 </script>"}}}},
                        {"empty", json::array()}};
  // A second listener that ends its listening before the event.
  ASSERT_TRUE(s->async_script(
      "const done = arguments[0];"
      "window.stopped = [];"
      "window.__ZUVANT__.listen('ping', (e) => window.stopped.push(e))"
      "  .then((stop) => { stop(); done(true); });"));
  EXPECT_EQ(invoke(*s, "emit", {{"event", "ping"}, {"payload", payload}}),
            json({{"value", nullptr}}));
  // Polls window.events for up to 10 seconds. Exactly one event must arrive, carrying the payload
  // as sent.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  json events;
  while (std::chrono::steady_clock::now() < deadline) {
    events = s->script("return window.events;").value;
    if (!events.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["event"], "ping");
  EXPECT_EQ(events[0]["payload"], payload);
  EXPECT_EQ(s->script("return window.stopped.length;").value, 0);
}

// A list event reaches listeners as the whole list, whatever part of it the window sent; a page
// loaded anew, which holds no list, asks for the whole of it again.
TEST_F(Window, ListEventsReachListenersWholeAndANewPageAsksForTheWholeList) {
  // One listener collects every delivered payload in order. Five lists are emitted in one page,
  // then the page is reloaded and one more list is emitted.
  auto s = start();
  const char* listen =
      "const done = arguments[0];"
      "window.lists = [];"
      "window.__ZUVANT__.listen('list', (e) => window.lists.push(e.payload))"
      "  .then(() => done(true));";
  ASSERT_TRUE(s->async_script(listen));
  // Waits (bounded) for the n-th list and gives it.
  auto list = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    json lists;
    while (std::chrono::steady_clock::now() < deadline) {
      lists = s->script("return window.lists || [];").value;
      if (lists.size() >= n) return lists[n - 1];
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no list " << n << " in " << lists;
    return json();
  };
  // Items as [key, value] pairs.
  auto emit = [&](std::vector<std::pair<std::string, json>> items) {
    json pairs = json::array();
    for (const auto& [key, value] : items) pairs.push_back(json::array({key, value}));
    EXPECT_EQ(invoke(*s, "emit_list", {{"event", "list"}, {"items", pairs}}),
              json({{"value", nullptr}}));
  };
  const json a = {{"id", 1}, {"name", "a \"b\" \u2028 </script>"}, {"parts", {0.5, 1}}};
  const json b = {{"id", 2}, {"name", "b"}};
  const json b2 = {{"id", 2}, {"name", "b, changed"}};
  const json c = {{"id", 3}, {"name", "c"}};

  // The second emit changes only item 2, yet the listener must get both items, in order.
  emit({{"1", a}, {"2", b}});
  EXPECT_EQ(list(1), json({a, b}));
  emit({{"1", a}, {"2", b2}});
  EXPECT_EQ(list(2), json({a, b2}));
  // The unchanged item is handed on as the same object, frozen.
  EXPECT_EQ(s->script("const l = window.lists;"
                      "return [l[0][0] === l[1][0], Object.isFrozen(l[1][0]),"
                      "        Object.isFrozen(l[1][0].parts), l[0] !== l[1]];")
                .value,
            json({true, true, true, true}));
  // Then item 3 is added, item 1 dropped and the order changed; then the list is emptied; then b
  // and a return in that order.
  emit({{"3", c}, {"2", b2}});
  EXPECT_EQ(list(3), json({c, b2}));
  emit({});
  EXPECT_EQ(list(4), json::array());
  emit({{"2", b}, {"1", a}});
  EXPECT_EQ(list(5), json({b, a}));

  // A new page: the next change alone would not make a list, so the page asks for all of it.
  ASSERT_TRUE(s->script("location.reload(); return true;"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         s->script("return document.readyState === 'complete' && !('lists' in window);").value !=
             true) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(s->async_script(listen));
  // The host last sent b and a, so alone this list would carry only c and the order. The new
  // page's request for the whole list must give all three in a single delivery.
  emit({{"2", b}, {"1", a}, {"3", c}});
  EXPECT_EQ(list(1), json({b, a, c}));
  EXPECT_EQ(s->script("return window.lists.length;").value, 1);
}

// The page's plain inline script must not run, while its hashed one must. Only the page document
// carries the policy header, and unknown paths, including a slash after a file name, answer 404.
TEST_F(Window, InlineScriptIsBlockedUnlessItsHashIsListedAndUnknownPathsAnswer404) {
  auto s = start();
  const auto ran = s->script("return [window.inlineRan === true, window.hashedRan === true];");
  EXPECT_EQ(ran.value, json({false, true}));
  const auto fetched = s->async_script(
      "const done = arguments[0];"
      "Promise.all(['/index.html', '/test.js', '/missing', '/index.html/'].map((p) =>"
      "  fetch(p).then((r) => [r.status, r.headers.get('content-security-policy')])))"
      "  .then(done, (e) => done(String(e)));");
  EXPECT_EQ(fetched.value, json({{200, kPolicyWithHash},
                                 {200, nullptr},
                                 {404, nullptr},
                                 {404, nullptr}}));
  // Local storage and the clipboard need a secure context.
  EXPECT_EQ(s->script("return [window.isSecureContext, typeof navigator.clipboard];").value,
            json({true, "object"}));
}

// Records whether any request reached a loopback port.
class RequestRecorder {
 public:
  // Listens on a loopback port the kernel picks. It counts accepted connections that send at least
  // one byte within two seconds. The thread polls with a 100 ms timeout, so it notices stop_
  // quickly.
  RequestRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // A bare connection may be the web view's preconnection; a request sends bytes.
        pollfd q{c, POLLIN, 0};
        char buf[256];
        if (::poll(&q, 1, 2000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) ++requests_;
        ::close(c);
      }
    });
  }
  // The thread sees stop_ within one poll interval. The socket is closed only after the join, so
  // the thread never polls a closed descriptor.
  ~RequestRecorder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Six ways away from the page are tried. After 1.5 seconds the session must still be on the same
// document at its own URL, with one window, and the recorder must have seen no request.
TEST_F(Window, NavigationAwayFromTheProgramsOriginIsRefused) {
  RequestRecorder other;
  auto s = start();
  ASSERT_TRUE(s->script("window.marker = 42; return 1;"));
  // Each URL goes through json dump, so it becomes a valid script string literal.
  const json attempts = {
      "location.href = " + json(other.url("/page")).dump(),
      "window.open(" + json(other.url("/new")).dump() + ")",
      "const a = document.createElement('a'); a.href = " + json(other.url("/tab")).dump() +
          "; a.target = '_blank'; document.body.append(a); a.click();",
      "const f = document.createElement('iframe'); f.src = " + json(other.url("/frame")).dump() +
          "; document.body.append(f);",
      "location.href = 'file:///etc/hostname'",  // as a file dropped on the window would
      "location.href = 'zuvant://other/index.html'",
  };
  for (const auto& a : attempts) {
    EXPECT_TRUE(s->script(a.get<std::string>() + "; return 1;")) << a;
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s->get("/url").value, "zuvant://app/index.html");
  EXPECT_EQ(s->script("return window.marker;").value, 42);  // still the same document
  EXPECT_EQ(s->get("/window/handles").value.size(), 1u);
  EXPECT_EQ(other.requests(), 0);
}

TEST_F(Window, LocalStorageSurvivesARestartAndClosingTheWindowEndsTheProgram) {
  auto first = start();
  // The host reports its own pid, the process that must end when the window closes.
  const auto pid = invoke(*first, "pid", json::object())["value"].get<int>();
  ASSERT_TRUE(first->script("localStorage.setItem('zuvant-ext-guide', '1'); return 1;"));
  ASSERT_TRUE(first->close_window());
  const auto proc = "/proc/" + std::to_string(pid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The third field of /proc/<pid>/stat is the process state. A missing file or state Z counts as
  // ended.
  auto ended = [&] {
    std::ifstream f(proc);
    std::string pid_text, name, state;
    // Gone, or a zombie waiting for the driver to collect it.
    return !(f >> pid_text >> name >> state) || state == "Z";
  };
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended()) << "the program is still running after its window closed";

  // A fresh session under the same driver and environment must find the value stored by the first
  // one.
  auto second = start();
  EXPECT_EQ(second->script("return localStorage.getItem('zuvant-ext-guide');").value, "1");
}

// The second program runs outside the driver, from a new working folder. It must exit 0 after
// handing over, and the first program must emit exactly one second event holding the full argv,
// that folder and main_thread true.
TEST_F(Window, SecondStartIsHandedToTheRunningProgramOnItsEventLoop) {
  auto s = start({"--single-instance"});
  ASSERT_EQ(invoke(*s, "setup_runs", json::object()), json({{"value", 1}}));
  test::TempDir work;
  test::RunOptions o;
  o.args = {ZUVANT_SHELL_HOST, ZUVANT_TEST_PAGE, "--single-instance", "--inbox"};
  o.env = env_;
  o.cwd = work.path().string();
  const auto r = test::run_program(ZUVANT_SHELL_HOST, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  json events;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    events = s->script("return window.events;").value;
    if (!events.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["event"], "second");
  EXPECT_EQ(events[0]["payload"],
            json({{"args", o.args}, {"cwd", work.path().string()}, {"main_thread", true}}));
}

TEST_F(Window, SecondStartDuringSetUpIsHandedOverOnceTheEventLoopRuns) {
  // The program starts under a slow set-up; a second start comes while set-up still runs.
  driver_.reset();
  env_["SHELL_HOST_SETUP_MS"] = "2000";
  driver_ = std::make_unique<test::WebDriver>(env_, log_path());
  ASSERT_TRUE(driver_->ready()) << log();
  std::unique_ptr<test::Session> s;
  // The session starts on another thread while this one waits up to 20 seconds for the instance
  // socket in the run directory, then makes a second start.
  std::thread starting([&] { s = start({"--single-instance"}); });
  const auto socket = dir_ / "run" / "com.zuvant.shell-test.sock";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  test::RunOptions o;
  o.args = {ZUVANT_SHELL_HOST, ZUVANT_TEST_PAGE, "--single-instance"};
  o.env = env_;
  o.cwd = dir_.path().string();
  const auto r = test::run_program(ZUVANT_SHELL_HOST, o);
  // Joining before s is read ensures the first start has returned.
  starting.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(s && s->start_error().empty());
  // Set-up must have run once, and the hook must have recorded exactly one handover, made on the
  // main thread.
  EXPECT_EQ(invoke(*s, "setup_runs", json::object()), json({{"value", 1}}));
  EXPECT_EQ(invoke(*s, "second_starts", json::object()),
            json({{"value",
                   {{{"args", o.args}, {"cwd", dir_.path().string()}, {"main_thread", true}}}}}));
}

// Runs the host with no display, then with a display it cannot open. Each run must print its cause
// on stderr and exit 101.
TEST(WindowStart, FailedStartReportsItsCause) {
  struct Case {
    std::optional<std::string> display;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt,
       "Zuvant Downloader could not start: no display (neither DISPLAY nor WAYLAND_DISPLAY is "
       "set)\n"},
      {":4077", "Zuvant Downloader could not start: cannot open display :4077\n"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::RunOptions o;
    o.args = {ZUVANT_SHELL_HOST, ZUVANT_TEST_PAGE};
    // WAYLAND_DISPLAY is removed so that DISPLAY alone decides, and a null DISPLAY removes that
    // variable as well.
    o.env = {{"DISPLAY", c.display},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"XDG_DATA_HOME", (dir / "data").string()}};
    const auto r = test::run_program(ZUVANT_SHELL_HOST, o);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.err, c.want);
  }
}

}  // namespace
}  // namespace zuvant
