#include "engine/job_task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "engine/adding.h"
#include "engine/control.h"
#include "platform/folders.h"
#include "platform/xattr.h"
#include "support/bytes.h"
#include "support/engine.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_text;

constexpr const char* kProtected =
    "Protected: this video is locked with copy protection, so it can't be saved";

TEST(JobTask, PlainFileTarget) {
  struct Case {
    std::string folder, name, ext;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"/d/Zuvant", "a", "", "/d/Zuvant/a.bin"},
      {"/d/Zuvant/", "clip", "mp4", "/d/Zuvant/clip.mp4"},
      {"/d//Zuvant", "clip", "mp4", "/d//Zuvant/clip.mp4"},
      {"/d/Zuvant", "../x", "zip", std::nullopt},
      {"/d/Zuvant", "sub/x", "zip", std::nullopt},
      {"", "x", "zip", std::nullopt},
      {std::string("/d\0/x", 5), "x", "zip", std::nullopt},
  };
  for (const auto& c : cases) {
    Job j = test::make_job(1);
    j.folder = c.folder;
    j.name = c.name;
    j.ext = c.ext;
    const auto t = plain_file_target(j);
    EXPECT_EQ(t ? std::optional<std::string>(t->string()) : std::nullopt, c.target) << c.name;
  }
}

TEST(JobTask, PlainFileHeaders) {
  Job j = test::make_job(1, JobState::Waiting, "https://h/x");
  j.headers = {{"Referer", "https://h/"}, {"User-Agent", "UA"}};
  j.cookies = {Cookie{".h", "/", "a", "1", true, 0, false},
               Cookie{"h", "/x", "b", "2", false, 0, true}};
  EXPECT_EQ(plain_file_headers(j),
            (std::vector<std::pair<std::string, std::string>>{
                {"Referer", "https://h/"}, {"User-Agent", "UA"}, {"Cookie", "a=1; b=2"}}));
  j.url = "http://h/x";  // a secure cookie never goes over plain http
  EXPECT_EQ(plain_file_headers(j).back(), (std::pair<std::string, std::string>{"Cookie", "b=2"}));
  j.cookies.clear();
  EXPECT_EQ(plain_file_headers(j).size(), 2u);
}

TEST(JobTask, YouTubeHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.youtube.com/watch?v=1", true}, {"https://m.youtube.com/x", true},
      {"https://music.youtube.com/x", true},       {"https://youtu.be/x", true},
      {"https://www.m.music.youtube.com/", true},  {"https://studio.youtube.com/x", false},
      {"https://youtube.com.evil/x", false},       {"not a url", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_youtube_link(url), want) << url;
}

// While it lives, requests for sites other than 127.0.0.1 go to a proxy on loopback that refuses
// them all: the probe of the tests' links to other sites reaches nothing outside the machine and
// fails, and what it asked for can be seen.
class OutsideSitesRefused {
 public:
  OutsideSitesRefused() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      const std::string_view n = name;
      ::setenv(name,
               n.ends_with("no_proxy") || n == "NO_PROXY" ? "127.0.0.1" : proxy_.url("").c_str(),
               1);
    }
  }
  ~OutsideSitesRefused() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  OutsideSitesRefused(const OutsideSitesRefused&) = delete;
  OutsideSitesRefused& operator=(const OutsideSitesRefused&) = delete;

  // What the proxy was asked for: "CONNECT host:443" for https links.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : proxy_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  test::TestServer proxy_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An HTTP client for the tests' engines.
std::shared_ptr<HttpClient> test_client() {
  auto client = HttpClient::create(HttpClient::Options{"test", std::chrono::seconds(5), 4});
  EXPECT_TRUE(client);
  return client ? *client : nullptr;
}

// A stand-in for yt-dlp that refuses the newer options, logs every run's arguments (one run per
// line) and fails, unless told to wait.
class FakeReader {
 public:
  explicit FakeReader(const std::string& body = "echo 'ERROR: no' >&2; exit 1") {
    write_text(dir_ / "yt-dlp",
               "#!/bin/sh\n"
               "if [ \"$3\" = --dump-user-agent ]; then exit 2; fi\n"
               "echo \"$*\" >> '" +
                   (dir_ / "runs").string() + "'\n" + body + "\n");
    fs::permissions(dir_ / "yt-dlp", fs::perms::owner_all);
  }
  fs::path path() const { return dir_ / "yt-dlp"; }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "runs")) return out;
    std::istringstream in(test::read_text(dir_ / "runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
};

class SiteJobTask : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::make_engine(dir_ / "data", 3, 16, (dir_ / "dl").string());
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "dl");
    engine_->client = test_client();
    ASSERT_TRUE(engine_->client);
    engine_->ytdlp = reader_.path();
  }
  FetchOutcome fetch(const std::string& url, std::vector<Cookie> cookies = {},
                     CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    Job j = test::make_job(1, JobState::Downloading, url);
    j.how = "site";
    j.folder = (dir_ / "dl").string();
    j.cookies = std::move(cookies);
    *engine_->jobs.lock() = {j};
    return fetch_job(*engine_, j, cancel, 4);
  }

  TempDir dir_;
  FakeReader reader_;
  test::TestServer server_;
  OutsideSitesRefused outside_;
  std::shared_ptr<Engine> engine_;
};

// The probe runs before yt-dlp: a locked stream list ends the job without it, an open one is
// yt-dlp's to fetch.
TEST_F(SiteJobTask, TheProbeComesBeforeTheReader) {
  server_.answer("/locked.m3u8", 200, "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n");
  server_.answer("/open.m3u8", 200, "#EXTM3U\n#EXTINF:1,\na.ts\n");
  const std::pair<const char*, FetchOutcome> cases[] = {
      {"/locked.m3u8", FetchOutcome::protected_media(kProtected)},
      {"/open.m3u8", FetchOutcome::failed("no")},  // the stand-in yt-dlp ran and failed
  };
  for (const auto& [path, want] : cases) {
    const size_t runs_before = reader_.runs().size();
    EXPECT_EQ(fetch(server_.url(path)), want) << path;
    EXPECT_EQ(reader_.runs().size(), runs_before + (want.end == FetchEnd::Failed ? 1 : 0)) << path;
  }
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{"/locked.m3u8", "/open.m3u8"}));
}

TEST_F(SiteJobTask, ProbeFailuresAndMissingReader) {
  test::TestServer closed;
  const std::string unreachable = closed.url("/x.m3u8");
  closed.stop();
  auto r = fetch(unreachable);
  EXPECT_EQ(r.end, FetchEnd::Failed);
  EXPECT_TRUE(r.message.starts_with("Could not reach the stream: ")) << r.message;
  EXPECT_TRUE(reader_.runs().empty());
  // A page that cannot be reached is yt-dlp's to try.
  EXPECT_EQ(fetch(closed.url("/watch?v=1")), FetchOutcome::failed("no"));
  EXPECT_EQ(reader_.runs().size(), 1u);

  engine_->ytdlp.reset();
  EXPECT_EQ(fetch(server_.url("/page")),
            FetchOutcome::failed(
                "The site reader (yt-dlp) is missing. Install yt-dlp (on Debian or Ubuntu: sudo "
                "apt install yt-dlp); Zuvant Downloader finds it when it next starts."));
}

// Extracting the audio always takes FFmpeg: without it an audio job says so before yt-dlp runs,
// while a video job still runs (a site may offer one file with both tracks).
TEST_F(SiteJobTask, AudioWithoutFfmpegSaysSoBeforeTheReaderRuns) {
  server_.answer("/song", 200, "<html></html>", {{"Content-Type", "text/html"}});
  struct Case {
    std::string kind;
    bool ffmpeg;
    FetchOutcome want;  // "no": the stand-in yt-dlp ran and failed
  };
  const Case cases[] = {
      {"audio", false,
       FetchOutcome::failed("FFmpeg is missing, and this download needs it. Install FFmpeg (on "
                            "Debian or Ubuntu: sudo apt install ffmpeg); Zuvant Downloader finds "
                            "it when it next starts.")},
      {"audio", true, FetchOutcome::failed("no")},
      {"video", false, FetchOutcome::failed("no")},
  };
  for (const auto& c : cases) {
    if (c.ffmpeg) {
      engine_->ffmpeg = dir_ / "tools";
    } else {
      engine_->ffmpeg.reset();
    }
    Job j = test::make_job(1, JobState::Downloading, server_.url("/song"));
    j.how = "site";
    j.kind = c.kind;
    j.folder = (dir_ / "dl").string();
    *engine_->jobs.lock() = {j};
    const size_t runs_before = reader_.runs().size();
    EXPECT_EQ(fetch_job(*engine_, j, std::make_shared<std::atomic<bool>>(false), 4), c.want)
        << c.kind << " " << c.ffmpeg;
    EXPECT_EQ(reader_.runs().size(), runs_before + (c.want == FetchOutcome::failed("no") ? 1 : 0))
        << c.kind << " " << c.ffmpeg;
  }
}

// yt-dlp writes to the folder joined with the name: a name that leads out of the folder (as a
// crafted saved list may hold) is refused before anything runs.
TEST_F(SiteJobTask, NamesThatLeaveTheFolderAreRefused) {
  server_.answer("/list.m3u8", 200, "#EXTM3U\n");
  for (const std::string name : {"../x", "a/../../x", "sub/x", "/tmp/x"}) {
    Job j = test::make_job(1, JobState::Downloading, server_.url("/list.m3u8"));
    j.how = "site";
    j.folder = (dir_ / "dl").string();
    j.name = name;
    const auto r = fetch_job(*engine_, j, std::make_shared<std::atomic<bool>>(false), 4);
    EXPECT_EQ(r, FetchOutcome::failed("The file name was not allowed")) << name;
  }
  EXPECT_TRUE(reader_.runs().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SiteJobTask, YouTubeTriesWithoutCookiesFirst) {
  const std::vector<Cookie> cookies = {Cookie{".youtube.com", "/", "SID", "s", true, 0, false}};
  EXPECT_EQ(fetch("https://www.youtube.com/watch?v=1", cookies).end, FetchEnd::Failed);
  auto runs = reader_.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].find("--cookies"), std::string::npos);
  EXPECT_NE(runs[1].find("--cookies"), std::string::npos);
  // The page was probed once; its refusal left the job to yt-dlp.
  EXPECT_EQ(outside_.asked(), std::vector<std::string>{"CONNECT www.youtube.com:443"});

  // Other hosts, and YouTube without cookies, run once.
  fetch("https://studio.youtube.com/x", cookies);
  fetch("https://youtu.be/x");
  runs = reader_.runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_NE(runs[2].find("--cookies"), std::string::npos);
  EXPECT_EQ(runs[3].find("--cookies"), std::string::npos);
}

// A site run never takes for its own a file that this job's runs did not write, whatever yt-dlp
// names: only a file of the job's working folder counts, and it moves into the job's folder
// beside the others' files, never over them.
TEST(SiteJobTaskFile, OnlyAFileOfItsOwnRunsIsAccepted) {
  const auto refused =
      FetchOutcome::failed("The site reader gave a file that this download did not write");
  struct Case {
    const char* named;  // "@" stands for the job's working folder
    std::optional<const char*> finished;
    FetchOutcome otherwise = {};
  };
  const Case cases[] = {
      {"@/clip.mp4", "clip (2).mp4"},
      {"theirs.mp4", std::nullopt, refused},
      {"clip.mp4", std::nullopt, refused},
      {"@/missing.mp4", std::nullopt,
       FetchOutcome::failed("The video was downloaded but its file was not found")},
  };
  OutsideSitesRefused outside;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    TempDir dir;
    const auto out = dir / "dl";
    fs::create_directories(out);
    write_text(out / "theirs.mp4", "theirs");
    write_text(out / "clip.mp4", "user's");
    // The stand-in writes its file into the folder that "-o" names and names the file asked for.
    std::string named = c.named;
    if (named.starts_with('@')) {
      named = "\"$(dirname \"$out\")\"" + named.substr(1);
    } else {
      named = "'" + (out / named).string() + "'";
    }
    FakeReader reader(
        "prev=; for a in \"$@\"; do if [ \"$prev\" = -o ]; then out=$a; fi; prev=$a; done\n"
        "echo video > \"$(dirname \"$out\")/clip.mp4\"\n"
        "echo ZUVANTFILE" +
        named);
    auto engine = test::make_engine(dir / "data", 3, 16, out.string());
    fs::create_directories(dir / "data");
    engine->client = test_client();
    engine->ytdlp = reader.path();
    Job other = test::make_job(2, JobState::Done);
    other.folder = out.string();
    other.saved = (out / "theirs.mp4").string();
    engine->jobs.lock()->push_back(other);
    Job j = test::make_job(1, JobState::Downloading, "https://media.example/v");
    j.how = "site";
    j.folder = out.string();
    j.name = "clip";
    engine->jobs.lock()->push_back(j);
    const auto r = fetch_job(*engine, j, std::make_shared<std::atomic<bool>>(false), 1);
    if (c.finished) {
      EXPECT_EQ(r, FetchOutcome::finished(out / *c.finished));
      EXPECT_EQ(test::read_text(out / *c.finished), "video\n");
    } else {
      EXPECT_EQ(r, c.otherwise);
    }
    EXPECT_EQ(test::read_text(out / "theirs.mp4"), "theirs");
    EXPECT_EQ(test::read_text(out / "clip.mp4"), "user's");
  }
}

TEST(SiteJobTaskPause, APausedFirstRunIsNotTriedAgain) {
  TempDir dir;
  FakeReader reader("sleep 20");
  OutsideSitesRefused outside;
  auto engine = test::make_engine(dir / "data", 3, 16, (dir / "dl").string());
  fs::create_directories(dir / "data");
  engine->client = test_client();
  engine->ytdlp = reader.path();
  Job j = test::make_job(1, JobState::Downloading, "https://youtu.be/x");
  j.how = "site";
  j.folder = (dir / "dl").string();
  j.cookies = {Cookie{"youtu.be", "/", "a", "b", false, 0, false}};
  engine->jobs.lock()->push_back(j);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread pauser([&] {
    for (int i = 0; i < 200 && reader.runs().empty(); ++i) std::this_thread::sleep_for(20ms);
    cancel->store(true);
  });
  const auto r = fetch_job(*engine, j, cancel, 1);
  pauser.join();
  EXPECT_EQ(r, FetchOutcome::paused());
  EXPECT_EQ(reader.runs().size(), 1u);
}

// An engine whose jobs run through the real job task and HTTP client, into `dir`/dl.
std::shared_ptr<Engine> http_job_engine(const TempDir& dir, uint64_t connections) {
  auto engine = test::make_engine(dir / "data", 3, connections, (dir / "dl").string());
  fs::create_directories(dir / "data");
  if (auto client = HttpClient::create(HttpClient::Options{"test", std::chrono::seconds(5), 4})) {
    engine->client = *client;
  }
  engine->fetch_job = fetch_job;
  return engine;
}

// Hands `hand_over` (the inbox's JSON form) to `engine` as one job and waits (bounded) until its
// run has ended; the job as it then stands.
Job hand_over_one(Engine& engine, const std::string& hand_over) {
  auto incoming = read_incoming(hand_over);
  EXPECT_TRUE(incoming);
  if (!incoming) return {};
  if (add_incoming(engine, std::move(*incoming)) != 1u) {
    ADD_FAILURE() << "the hand-over gave no job";
    return {};
  }
  for (int i = 0; i < 300 && snapshot_jobs(engine)[0].state < JobState::Done; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(engine.tasks.wait_idle(10s));
  return snapshot_jobs(engine)[0];
}

// Two jobs of one name never share a file: a job that failed before it made any partial file
// keeps its name, so a second job of that name gets another one, and resuming the first while
// the second runs gives each its own file with its own bytes.
TEST(JobTaskEndToEnd, TwoJobsOfOneNameKeepTheirOwnFiles) {
  TempDir dir;
  test::TestServer server;
  const std::string first = test::pattern_bytes(1024 * 1024 + 3);
  const std::string second = std::string(1024 * 1024 + 5, 'b');
  test::FileBehaviour unavailable;
  unavailable.probe_status = 503;
  test::ServedFile a(first, unavailable);
  test::FileBehaviour slow;
  slow.rate = 512 * 1024;
  test::ServedFile b(second, slow);
  server.route("/a/setup.exe", a.handler());
  server.route("/b/setup.exe", b.handler());

  auto engine = http_job_engine(dir, 2);
  ASSERT_TRUE(engine->client);
  const auto add = [&](const std::string& path) {
    auto incoming = read_incoming(R"({"page":{"title":"Tools"},"items":[{"url":")" +
                                  server.url(path) + R"(","title":"setup","ext":"exe"}]})");
    ASSERT_TRUE(incoming);
    ASSERT_EQ(add_incoming(*engine, std::move(*incoming)), 1u);
  };
  const auto state = [&](size_t i) { return snapshot_jobs(*engine)[i].state; };
  const auto wait_until = [&](auto done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(50ms);
  };

  add("/a/setup.exe");
  wait_until([&] { return state(0) == JobState::Failed; });
  ASSERT_EQ(state(0), JobState::Failed);
  add("/b/setup.exe");
  wait_until([&] { return state(1) == JobState::Downloading; });
  a.set_behaviour({});
  resume_job(*engine, snapshot_jobs(*engine)[0].id);
  EXPECT_EQ(state(1), JobState::Downloading);  // the second job still runs
  wait_until([&] { return state(0) >= JobState::Done && state(1) >= JobState::Done; });
  ASSERT_TRUE(engine->tasks.wait_idle(10s));

  const auto jobs = snapshot_jobs(*engine);
  ASSERT_EQ(jobs[0].state, JobState::Done) << jobs[0].error;
  ASSERT_EQ(jobs[1].state, JobState::Done) << jobs[1].error;
  EXPECT_EQ(jobs[0].name, "setup");
  EXPECT_EQ(jobs[1].name, "setup (2)");
  EXPECT_EQ(test::sha256_hex(test::read_text(jobs[0].saved)), test::sha256_hex(first));
  EXPECT_EQ(test::sha256_hex(test::read_text(jobs[1].saved)), test::sha256_hex(second));
  EXPECT_NE(jobs[0].saved, jobs[1].saved);
  for (const auto& j : jobs) EXPECT_FALSE(fs::exists(j.saved + ".zuvant-state")) << j.saved;
}

// A plain download that fails removes none of the files beside it, whatever their names: the
// user's files that begin with the job's name stay as they were.
TEST(JobTaskEndToEnd, AFailedDownloadLeavesTheFilesBesideIt) {
  TempDir dir;
  test::TestServer server;
  server.route("/x/setup.exe", [](const test::Request&, test::Reply& r) { r.answer(404, "gone"); });
  auto engine = http_job_engine(dir, 4);
  ASSERT_TRUE(engine->client);
  const auto folder = dir / "dl" / "Added links";
  fs::create_directories(folder);
  const std::vector<std::string> users = {"setup.temp.txt", "setup.exe.part", "setup.old.part",
                                          "setup.2.ytdl",   "setup.temp.zip", "setup.v2.part"};
  for (const auto& name : users) write_text(folder / name, "user's " + name);
  const Job j = hand_over_one(*engine, R"({"page":{"title":"Added links"},"items":[{"url":")" +
                                           server.url("/x/setup.exe") +
                                           R"(","title":"setup","ext":"exe"}]})");
  EXPECT_EQ(j.name, "setup");
  ASSERT_EQ(j.state, JobState::Failed);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = users;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  for (const auto& name : users) EXPECT_EQ(test::read_text(folder / name), "user's " + name);
}

// The download folder is set to another spelling of itself (a link to it, "real/../real") while
// a download runs in it: a job of the same name added then is numbered beside the running one,
// and each ends with its own bytes in a file of its own.
TEST(JobTaskEndToEnd, AFolderSpelledTwoWaysKeepsTwoJobsApart) {
  for (const std::string spelling : {"link", "real/../real"}) {
    SCOPED_TRACE(spelling);
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    test::TestServer server;
    const std::string first = test::pattern_bytes(2 * 1024 * 1024 + 3);
    const std::string second = std::string(1024 * 1024 + 5, 'b');
    test::ServedFile a(first);
    test::ServedFile b(second);
    // The first job's chunks wait until the second job has ended, so that both run at once.
    std::atomic<bool> gate{false};
    std::atomic<int> held{0};
    server.route("/a/s7L.bin", [&, served = a.handler()](const test::Request& req, test::Reply& r) {
      if (req.range() != std::pair<uint64_t, uint64_t>{0, 0}) {
        ++held;
        for (int i = 0; i < 400 && !gate.load(); ++i) std::this_thread::sleep_for(25ms);
      }
      served(req, r);
    });
    server.route("/b/s7L.bin", b.handler());

    auto engine = http_job_engine(dir, 2);
    ASSERT_TRUE(engine->client);
    const auto add = [&](const std::string& folder, const std::string& path) {
      engine->settings.lock()->folder = dir.path().string() + "/" + folder;
      auto incoming = read_incoming(R"({"page":{"title":"Added links"},"items":[{"url":")" +
                                    server.url(path) + R"(","title":"s7L","ext":"bin"}]})");
      ASSERT_TRUE(incoming);
      ASSERT_EQ(add_incoming(*engine, std::move(*incoming)), 1u);
    };
    const auto state = [&](size_t i) { return snapshot_jobs(*engine)[i].state; };
    const auto wait_until = [&](auto done) {
      for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(25ms);
    };

    add("real", "/a/s7L.bin");
    wait_until([&] { return held.load() > 0; });
    ASSERT_EQ(state(0), JobState::Downloading);
    add(spelling, "/b/s7L.bin");
    wait_until([&] { return state(1) >= JobState::Done; });
    gate = true;
    wait_until([&] { return state(0) >= JobState::Done; });
    ASSERT_TRUE(engine->tasks.wait_idle(10s));

    const auto jobs = snapshot_jobs(*engine);
    ASSERT_EQ(jobs[0].state, JobState::Done) << jobs[0].error;
    ASSERT_EQ(jobs[1].state, JobState::Done) << jobs[1].error;
    EXPECT_EQ(jobs[0].name, "s7L");
    EXPECT_EQ(jobs[1].name, "s7L (2)");
    EXPECT_EQ(test::sha256_hex(test::read_text(jobs[0].saved)), test::sha256_hex(first));
    EXPECT_EQ(test::sha256_hex(test::read_text(jobs[1].saved)), test::sha256_hex(second));
    EXPECT_EQ(fs::canonical(jobs[0].saved).parent_path(),
              fs::canonical(jobs[1].saved).parent_path());
    EXPECT_NE(fs::canonical(jobs[0].saved), fs::canonical(jobs[1].saved));
    for (const auto& j : jobs) {
      EXPECT_FALSE(fs::exists(j.saved + ".zuvant-part")) << j.saved;
      EXPECT_FALSE(fs::exists(j.saved + ".zuvant-state")) << j.saved;
    }
  }
}

// A link handed over runs to done through the real job task: downloaded over loopback, marked
// with where it came from, saved in the list.
TEST(JobTaskEndToEnd, PlainFileFromAHandOverEndsDone) {
  TempDir dir;
  test::TestServer server;
  const std::string content = test::pattern_bytes(3 * 1024 * 1024 + 17);
  test::ServedFile file(content);
  server.route("/files/data.bin", file.handler());

  auto engine = http_job_engine(dir, 4);
  ASSERT_TRUE(engine->client);
  const Job j = hand_over_one(
      *engine, R"({"page":{"url":"https://example.org/page","title":"Page"},)"
               R"("headers":{"referer":"https://example.org/page"},)"
               R"("items":[{"url":")" +
                   server.url("/files/data.bin") + R"(","title":"data","ext":"bin"}]})");
  ASSERT_EQ(j.state, JobState::Done) << j.error;
  EXPECT_EQ(j.saved, (dir / "dl" / "Page" / "data.bin").string());
  EXPECT_EQ(j.total, content.size());
  EXPECT_EQ(j.done, content.size());
  EXPECT_EQ(test::sha256_hex(test::read_text(j.saved)), test::sha256_hex(content));
  if (set_file_attribute(j.saved, "user.probe", "1")) {
    EXPECT_EQ(file_attribute(j.saved, "user.xdg.origin.url"), server.url("/files/data.bin"));
    EXPECT_EQ(file_attribute(j.saved, "user.xdg.referrer.url"), "https://example.org/page");
  }
  ASSERT_TRUE(flush_saves(*engine));
  auto saved = parse_jobs_file(test::read_text(dir / "data" / "downloads.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)[0].state, JobState::Done);
  EXPECT_FALSE(fs::exists(j.saved + ".zuvant-part"));
  EXPECT_FALSE(fs::exists(j.saved + ".zuvant-state"));
}

// A file behind replicas that name the same bytes by two ETags in turn, as the user meets it:
// handed over, run by the job task, and done with the whole file.
TEST(JobTaskEndToEnd, AFileBehindReplicasEndsDone) {
  TempDir dir;
  test::TestServer server;
  const std::string content = test::pattern_bytes(3 * 1024 * 1024 + 17, 7);
  test::FileBehaviour replicas;
  replicas.etag_turns = {"\"a\"", "\"b\""};
  test::ServedFile file(content, replicas);
  server.route("/files/data.bin", file.handler());

  auto engine = http_job_engine(dir, 4);
  ASSERT_TRUE(engine->client);
  const Job j = hand_over_one(*engine, R"({"page":{"title":"Page"},"items":[{"url":")" +
                                           server.url("/files/data.bin") +
                                           R"(","title":"data","ext":"bin"}]})");
  ASSERT_EQ(j.state, JobState::Done) << j.error;
  EXPECT_EQ(j.error, "");
  EXPECT_EQ(test::sha256_hex(test::read_text(j.saved)), test::sha256_hex(content));
  EXPECT_FALSE(fs::exists(j.saved + ".zuvant-part"));
  EXPECT_FALSE(fs::exists(j.saved + ".zuvant-state"));
}

}  // namespace
}  // namespace zuvant
