// A soak of the real program (test mode, under Xvfb, driven through WebKitWebDriver): a loopback
// server that misbehaves (503s, dropped connections, slow connections, a site without ranges),
// a stream of hand-overs through the browser bridge and pasted links, pauses, resumes and
// removals through the page's commands, and the program killed with SIGKILL at random moments and
// started again. At the end, with the server well-behaved, every job is resumed and must finish:
// every finished file has the right SHA-256, no finished file was ever replaced, "downloads.json"
// always loaded (never ".broken"), and neither a job thread nor a child process outlived its work.
//
// The chaos lasts ZUVANT_SOAK_SECONDS (default 60) or `--seconds N` on the command line.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/extension.h"
#include "engine/engine.h"
#include "shell/webdriver.h"
#include "support/bytes.h"
#include "support/http_server.h"
#include "support/missing_part.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int g_seconds = 60;

constexpr int kFiles = 8;
constexpr int kPages = 2;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server's mood: while chaotic, a request may get a 503, a body cut short or a slow pace.
struct Mood {
  std::atomic<bool> calm{false};
  std::mutex mutex;
  std::mt19937 rng{20240611};
  int roll(int n) {
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  }
};

test::Handler chaotic_file(std::shared_ptr<const std::string> content, bool ranges,
                           std::shared_ptr<Mood> mood) {
  return [=](const test::Request& req, test::Reply& reply) {
    const uint64_t size = content->size();
    const auto range = ranges ? req.range() : std::nullopt;
    uint64_t rate = mood->calm ? 16u << 20 : 1u << 20;
    int fault = mood->calm ? 100 : mood->roll(100);
    if (fault < 8) {
      reply.answer(503, "busy");
      return;
    }
    if (fault >= 14 && fault < 22) rate = 100u << 10;
    std::string head;
    std::string_view body = *content;
    if (range) {
      if (range->first >= size) {
        reply.answer(416, "", {{"Content-Range", "bytes */" + std::to_string(size)}});
        return;
      }
      const uint64_t last = std::min(range->second, size - 1);
      body = body.substr(range->first, last - range->first + 1);
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
             std::to_string(range->first) + "-" + std::to_string(last) + "/" +
             std::to_string(size) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!reply.send(head)) return;
    if (fault >= 8 && fault < 14 && body.size() > 1) {
      // Dropped half-way.
      reply.send_paced(body.substr(0, body.size() / 2), rate);
      reply.close();
      return;
    }
    if (!reply.send_paced(body, rate)) reply.close();
  };
}

// The program's process: the child of WebKitWebDriver that runs the program file.
std::optional<pid_t> program_pid(pid_t driver) {
  const auto want = std::filesystem::canonical(ZUVANT_PROGRAM);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != want) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == driver && state != 'Z') return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

// The processes whose parent is this test (orphans come here, as it is a child subreaper), by
// pid and name; exited ones are reaped on the way, except for `keep`.
std::map<pid_t, std::string> own_children(const std::set<pid_t>& keep) {
  std::map<pid_t, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    if (ppid != ::getpid() || keep.contains(pid)) continue;
    if (state == 'Z') {
      ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    out[pid] = stat.substr(open + 1, close - open - 1);
  }
  return out;
}

// The names of the program's threads that run jobs.
std::vector<std::string> job_threads(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string comm = read_text(t.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.starts_with("job ") || comm == "range worker") out.push_back(comm);
  }
  return out;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = test::Xvfb::start(why);
    if (!xvfb_) SKIP_OR_FAIL_UNDER_CI("Xvfb cannot start, so the soak does not run: " << why);
    // Children of a killed program (its web processes) are reparented here, to be counted.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    env_ = test::desktop_env(*xvfb_, dir_.path());
    env_["ZUVANT_DATA_DIR"] = data_.string();
    for (int i = 0; i < kFiles; ++i) {
      const uint64_t size = 200'000 + (static_cast<uint64_t>(i) * 797'003) % 5'800'000;
      auto content = std::make_shared<const std::string>(
          test::pattern_bytes(size, static_cast<uint32_t>(i + 1)));
      hashes_["f" + std::to_string(i)] = test::sha256_hex(*content);
      // Two of the files come from a site that ignores Range.
      server_.route("/f" + std::to_string(i) + ".bin", chaotic_file(content, i >= 2, mood_));
    }
    for (int i = 0; i < kPages; ++i) {
      server_.route("/page" + std::to_string(i), [](const test::Request&, test::Reply& reply) {
        reply.answer(200, "<html><head><title>No video</title></head><body>none</body></html>",
                     {{"Content-Type", "text/html"}});
      });
    }
  }

  void TearDown() override {
    session_.reset();
    driver_.reset();
  }

  std::string file_url(int i) const { return server_.url("/f" + std::to_string(i) + ".bin"); }
  std::string page_url(int i) const { return server_.url("/page" + std::to_string(i)); }

  // Starts the program through a session; a driver whose program was killed is started anew
  // when it cannot start another.
  bool start_program() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!driver_) {
        driver_ = std::make_unique<test::WebDriver>(env_, (dir_ / "driver.log").string());
        if (!driver_->ready()) {
          driver_.reset();
          continue;
        }
      }
      session_ = std::make_unique<test::Session>(*driver_, ZUVANT_PROGRAM,
                                                 std::vector<std::string>{"--automation"});
      if (session_->start_error().empty()) {
        pid_ = program_pid(driver_->pid());
        // The page is up once a command answers.
        for (int i = 0; i < 100; ++i) {
          if (invoke("list").contains("value")) return pid_.has_value();
          std::this_thread::sleep_for(100ms);
        }
      }
      session_.reset();
      driver_.reset();
    }
    return false;
  }

  void kill_program() {
    ASSERT_TRUE(pid_.has_value());
    ::kill(*pid_, SIGKILL);
    for (int i = 0; i < 100 && ::kill(*pid_, 0) == 0 && program_pid(driver_->pid()); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    // The session's window is gone with it; dropping the session only tries to close it.
    session_.reset();
    pid_.reset();
    ++kills_;
  }

  json invoke(const std::string& command, const json& args = nullptr) {
    const auto r = session_->async_script(
        "const [command, args, done] = arguments;"
        "window.__ZUVANT__.invoke(command, args ?? undefined).then("
        "  (value) => done({ value }), (error) => done({ error }));",
        {command, args});
    if (!r) return json{{"driver_error", r.error}};
    return r.value;
  }

  json jobs() {
    const json r = invoke("list");
    if (!r.contains("value") || !r["value"].is_array()) return json::array();
    // The command's reply is the list's JSON text or the list itself, as the bridge delivers it.
    if (r["value"].is_string()) return json::parse(r["value"].get<std::string>());
    return r["value"];
  }

  // A hand-over through the real bridge process: one framed "download" request.
  void hand_over(const json& items) {
    const json request = {{"type", "download"},
                          {"page", {{"url", server_.url("/")}, {"title", "Soak"}}},
                          {"items", items},
                          {"headers", {{"referer", server_.url("/")}}}};
    const std::string text = request.dump();
    const auto n = static_cast<uint32_t>(text.size());
    std::string frame = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                         static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    frame += text;
    test::RunOptions o;
    o.args = {ZUVANT_PROGRAM, std::string(kAllowedOrigin)};
    o.env = env_;
    o.input = frame;
    o.limit = 20s;
    const auto r = test::run_program(ZUVANT_PROGRAM, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(R"({"ok":true})"), std::string::npos) << r.out;
  }

  // What must hold at every moment the program is down: the saved list loads, nothing was kept
  // as broken, and no finished file has changed.
  void check_saved_state() {
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
      EXPECT_FALSE(entry.path().string().ends_with(".broken")) << entry.path();
    }
    if (std::filesystem::exists(data_ / "downloads.json")) {
      const auto saved = parse_jobs_file(read_text(data_ / "downloads.json"));
      ASSERT_TRUE(saved.has_value()) << read_text(data_ / "downloads.json");
      saved_ids_.clear();
      for (const auto& j : *saved) saved_ids_.insert(j.id);
    }
    check_finished_files();
  }

  // The saved list was loaded, not dropped: every saved job is listed (hand-overs left in the
  // inbox may have joined them).
  void expect_saved_list_loaded() {
    std::set<uint64_t> listed;
    for (const auto& j : jobs()) listed.insert(j["id"].get<uint64_t>());
    for (uint64_t id : saved_ids_) EXPECT_TRUE(listed.contains(id)) << "job " << id << " lost";
  }

  // Every finished file has its source's SHA-256, and one seen before is still the same file.
  // Names are those of the jobs ("f3", "f3 (2)" when taken), with a number added when the file's
  // name was taken at the end.
  void check_finished_files(bool final = false) {
    static const std::regex kName(R"((f\d+)( \(\d+\))*\.bin)");
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "dl", ec)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      std::smatch m;
      if (!std::regex_match(name, m, kName)) {
        EXPECT_TRUE(name.ends_with(".zuvant-part") || name.ends_with(".zuvant-state"))
            << "unexpected file " << entry.path();
        continue;
      }
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      const auto seen = finished_.find(entry.path());
      if (seen != finished_.end()) {
        EXPECT_EQ(seen->second, st.st_ino) << "replaced: " << entry.path();
        // At the end, also what a write in place would have changed.
        if (!final) continue;
      }
      EXPECT_EQ(test::sha256_hex(read_text(entry.path())), hashes_.at(m[1].str())) << entry.path();
      finished_[entry.path()] = st.st_ino;
    }
  }

  test::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  std::unique_ptr<test::Xvfb> xvfb_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<test::WebDriver> driver_;
  std::unique_ptr<test::Session> session_;
  std::optional<pid_t> pid_;
  std::shared_ptr<Mood> mood_ = std::make_shared<Mood>();
  test::TestServer server_;
  std::map<std::string, std::string> hashes_;  // "f3" → SHA-256
  std::map<std::filesystem::path, ino_t> finished_;
  std::set<uint64_t> saved_ids_;
  int kills_ = 0;
};

TEST_F(Soak, KillsFaultsAndCommands) {
  ASSERT_TRUE(start_program());
  const auto folder = (dir_ / "dl" / "Zuvant").string();
  ASSERT_EQ(
      invoke("save_settings", {{"s", {{"folder", folder}, {"connections", 4}, {"at_once", 3}}}}),
      (json{{"value", nullptr}}));

  std::mt19937 rng(7);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const auto end = Clock::now() + std::chrono::seconds(g_seconds);
  auto next_kill = Clock::now() + std::chrono::milliseconds(3000 + pick(9000));
  int hand_overs = 0, commands = 0;
  while (Clock::now() < end) {
    if (Clock::now() >= next_kill) {
      kill_program();
      check_saved_state();
      if (HasFailure()) return;
      ASSERT_TRUE(start_program());
      expect_saved_list_loaded();
      next_kill = Clock::now() + std::chrono::milliseconds(2000 + pick(10000));
      continue;
    }
    const int action = pick(10);
    if (action < 3) {
      json items = json::array();
      for (int k = 0, n = 1 + pick(3); k < n; ++k) {
        if (pick(8) == 0) {
          items.push_back({{"url", page_url(pick(kPages))}, {"kind", "video"}, {"needsApp", true}});
        } else {
          // Named after the file, so that a finished file tells its source by its name.
          const int f = pick(kFiles);
          items.push_back({{"url", file_url(f)},
                           {"title", "f" + std::to_string(f)},
                           {"kind", "file"},
                           {"ext", "bin"}});
        }
      }
      hand_over(items);
      ++hand_overs;
    } else if (action < 4) {
      invoke("add_links",
             {{"text", "pasted " + file_url(pick(kFiles)) + "\n" + file_url(pick(kFiles))}});
      ++commands;
    } else {
      const json list = jobs();
      if (!list.empty()) {
        const json& job = list[static_cast<size_t>(pick(static_cast<int>(list.size())))];
        const char* command = action < 7 ? "pause" : action < 9 ? "resume" : "remove";
        invoke(command, {{"id", job["id"]}});
        ++commands;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + pick(700)));
  }

  // The end: a well-behaved server, one more kill and start, every job resumed.
  mood_->calm = true;
  kill_program();
  check_saved_state();
  ASSERT_TRUE(start_program());
  expect_saved_list_loaded();
  const auto settle_end = Clock::now() + 180s;
  json list;
  for (;;) {
    list = jobs();
    bool busy = false;
    for (const auto& j : list) {
      const std::string state = j["state"];
      if (state == "paused" || (state == "failed" && j["how"] == "file")) {
        invoke("resume", {{"id", j["id"]}});
        busy = true;
      }
      if (state == "waiting" || state == "downloading") busy = true;
    }
    if (!busy || Clock::now() > settle_end) break;
    std::this_thread::sleep_for(500ms);
  }

  std::set<std::string> saved_paths;
  for (const auto& j : list) {
    const std::string state = j["state"];
    if (j["how"] == "file") {
      EXPECT_EQ(state, "done") << j.dump();
      if (state != "done") continue;
      const std::string saved = j["saved"];
      EXPECT_TRUE(saved_paths.insert(saved).second) << "two jobs, one file: " << saved;
      EXPECT_TRUE(std::filesystem::exists(saved)) << saved;
      EXPECT_EQ(j["done"], j["total"]) << j.dump();
    } else {
      // A page without a video fails with yt-dlp's sentence.
      EXPECT_EQ(state, "failed") << j.dump();
      EXPECT_FALSE(j["error"].get<std::string>().empty()) << j.dump();
    }
  }
  check_finished_files(true);
  EXPECT_GE(finished_.size(), saved_paths.size());

  // Quiet: no job runs, so no job thread is left in the program.
  std::vector<std::string> threads;
  for (int i = 0; i < 50; ++i) {
    threads = job_threads(*pid_);
    if (threads.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(threads.empty()) << threads.size() << " job threads, the first " << threads[0];

  // A clean close, then nothing that the program started lives on.
  const pid_t driver = driver_->pid();
  session_.reset();
  std::map<pid_t, std::string> left;
  for (int i = 0; i < 100; ++i) {
    left = own_children({driver});
    std::erase_if(left, [](const auto& p) { return p.second == "Xvfb"; });
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& [pid, name] : left) ADD_FAILURE() << "left running: " << pid << " " << name;
  check_saved_state();
  std::cout << "soak: " << g_seconds << " s, " << kills_ << " kills, " << hand_overs
            << " hand-overs, " << commands << " commands, " << list.size() << " jobs, "
            << finished_.size() << " finished files\n";
}

}  // namespace
}  // namespace zuvant

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* s = std::getenv("ZUVANT_SOAK_SECONDS")) zuvant::g_seconds = std::atoi(s);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds") zuvant::g_seconds = std::atoi(argv[i + 1]);
  }
  if (zuvant::g_seconds <= 0) zuvant::g_seconds = 60;
  return RUN_ALL_TESTS();
}
