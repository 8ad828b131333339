#include "engine/sites.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/adding.h"
#include "engine/job_end.h"
#include "engine/job_task.h"
#include "engine/tools.h"
#include "platform/process.h"
#include "platform/xattr.h"
#include "support/engine.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr const char* kProtectedText =
    "Protected: this video is locked with copy protection, so it can't be saved";

// A stand-in for yt-dlp: answers the option checks for the options in `accepted`, records its
// arguments (NUL-separated) and its process id in its folder, then runs `body` as shell commands.
class FakeReader {
 public:
  explicit FakeReader(const std::string& body, const std::string& accepted = "") {
    const std::string d = dir_.path().string();
    write_text(script(),
               "#!/bin/sh\n"
               "D='" +
                   d +
                   "'\n"
                   "if [ \"$#\" = 3 ] && [ \"$3\" = --dump-user-agent ]; then\n"
                   "  case ' " +
                   accepted +
                   " ' in *\" $2 \"*) echo Mozilla; exit 0;; esac\n"
                   "  echo \"yt-dlp: error: no such option: $2\" >&2; exit 2\n"
                   "fi\n"
                   "printf '%s\\0' \"$@\" > \"$D/args\"\n"
                   "echo $$ > \"$D/pid\"\n" +
                   body + "\n");
    fs::permissions(script(), fs::perms::owner_all);
  }

  fs::path script() const { return dir_ / "yt-dlp"; }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

  std::vector<std::string> args() const {
    const std::string raw = read_text(dir_ / "args");
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t nul; (nul = raw.find('\0', pos)) != std::string::npos; pos = nul + 1) {
      out.push_back(raw.substr(pos, nul - pos));
    }
    return out;
  }

 private:
  TempDir dir_;
};

std::string describe(const SiteProgress& p) {
  std::ostringstream s;
  s << site_phase_name(p.phase) << " " << p.done << " " << p.total << " " << p.speed << " " << p.eta
    << " " << p.fragment_index << "/" << p.fragment_count;
  return s.str();
}

// A run with its reports collected.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> reports;
  std::function<void(const SiteProgress&)> sink() {
    return [this](const SiteProgress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(describe(p));
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
};

// The working folder of the runs below, made in their folder as a job's first run makes one.
constexpr const char* kWork = ".zuvant-job-test01";

// Sets the run's folder, with its working folder made in it.
void in_folder(SiteRun& run, const fs::path& folder) {
  run.folder = folder.string();
  run.work = folder / kWork;
  fs::create_directories(run.work);
}

// The children and the option cache of the runs below, as an engine holds them: one of each for
// the whole test program, so that each yt-dlp is asked for its options once.
const std::shared_ptr<ChildRegistry>& run_children() {
  static const auto children = std::make_shared<ChildRegistry>();
  return children;
}
const std::shared_ptr<SiteReaderCache>& run_reader_options() {
  static const auto cache = std::make_shared<SiteReaderCache>();
  return cache;
}

SiteRun base_run(const fs::path& ytdlp, const fs::path& folder) {
  SiteRun run;
  run.ytdlp = ytdlp;
  run.children = run_children();
  run.reader_options = run_reader_options();
  run.url = "https://media.example/watch?v=1";
  in_folder(run, folder);
  run.name = "clip";
  run.connections = 4;
  run.cancel = std::make_shared<std::atomic<bool>>(false);
  return run;
}

// The whole expected command line: the fixed head, then the format selector and the output
// template, then `rest`, then the link after "--".
std::vector<std::string> command(bool new_options, const std::string& n,
                                 const std::string& selector, const std::string& output,
                                 const std::vector<std::string>& rest, const std::string& url) {
  std::vector<std::string> a = {"--ignore-config"};
  if (new_options) a.push_back("--no-plugin-dirs");
  a.insert(a.end(), {"--newline", "--no-playlist", "--no-mtime", "--no-colors", "--continue", "-N",
                     n, "--progress-template", "download:ZUVANT%(progress)j", "--print",
                     "after_move:ZUVANTFILE%(filepath)s", "--progress"});
  if (new_options) a.push_back("--no-quiet");
  a.insert(a.end(), {"-f", selector, "-o", output});
  a.insert(a.end(), rest.begin(), rest.end());
  a.insert(a.end(), {"--", url});
  return a;
}

TEST(Sites, CommandLine) {
  FakeReader old_reader("exit 0");
  FakeReader new_reader("exit 0", "--no-plugin-dirs --no-quiet");
  TempDir dir;
  const std::string out = (dir / "out").string();
  // yt-dlp writes everything into the working folder.
  const std::string clip = out + "/" + kWork + "/clip.%(ext)s";
  const std::string url = "https://media.example/watch?v=1";
  const std::string plain = "bv*+ba/b/bv*+ba/b";
  const std::vector<std::string> mp4 = {"--merge-output-format", "mp4"};

  struct Case {
    const char* what;
    std::function<void(SiteRun&)> change;
    std::vector<std::string> expected;
    bool new_reader = false;
  };
  const Case cases[] = {
      {"plain video", [](SiteRun&) {}, command(false, "4", plain, clip, mp4, url)},
      {"options the installed yt-dlp accepts", [](SiteRun&) {},
       command(true, "4", plain, clip, mp4, url), true},
      {"height 720 and one language",
       [](SiteRun& r) {
         r.height = 720;
         r.languages = {"en"};
       },
       command(false, "4",
               "bv*[height<=720]+ba[language^=en]/bv*[height<=720]+ba/b[height<=720]/bv*+ba/b",
               clip, mp4, url)},
      {"two languages, no height",
       [](SiteRun& r) {
         r.languages = {"en", "de-AT"};
       },
       command(false, "4", "bv*+ba[language^=en]+ba[language^=de-AT]/bv*+ba/b/bv*+ba/b", clip,
               {"--merge-output-format", "mkv", "--audio-multistreams"}, url)},
      {"audio with two languages",
       [](SiteRun& r) {
         r.audio_only = true;
         r.languages = {"en", "de"};
       },
       command(false, "4", "ba/b", clip,
               {"-x", "--audio-format", "mp3", "--audio-quality", "0", "--audio-multistreams"},
               url)},
      {"percent and dollar signs in folder and name",
       [&](SiteRun& r) {
         in_folder(r, out + "/100%/");
         r.name = "50% off $HOME ${PATH}";
       },
       command(false, "4", plain,
               out + "/100%%/" + kWork +
                   "/50%% off $%(zuvant_empty|)sHOME $%(zuvant_empty|)s{PATH}.%(ext)s",
               mp4, url)},
      {"connections 0", [](SiteRun& r) { r.connections = 0; },
       command(false, "1", plain, clip, mp4, url)},
      {"connections 40", [](SiteRun& r) { r.connections = 40; },
       command(false, "32", plain, clip, mp4, url)},
      {"subtitles",
       [](SiteRun& r) {
         r.subtitles = {"en", "pt_BR"};
       },
       command(false, "4", plain, clip,
               {"--merge-output-format", "mp4", "--write-subs", "--embed-subs", "--sub-langs",
                "en,pt_BR"},
               url)},
      {"codes with other characters are left out",
       [](SiteRun& r) {
         r.languages = {"en]/b", "de", ""};
         r.subtitles = {"all,-live_chat", "fr", "e n"};
       },
       command(
           false, "4", "bv*+ba[language^=de]/bv*+ba/b/bv*+ba/b", clip,
           {"--merge-output-format", "mp4", "--write-subs", "--embed-subs", "--sub-langs", "fr"},
           url)},
      {"ffmpeg, cookies, headers, a link that looks like an option",
       [](SiteRun& r) {
         r.ffmpeg = "/opt/ff";
         r.cookie_file = "/data/cookies-3.txt";
         r.headers = {{"Referer", "https://page.example/a"}, {"User-Agent", "UA 1"}};
         r.url = "--exec=touch /tmp/x";
       },
       command(false, "4", plain, clip,
               {"--merge-output-format", "mp4", "--ffmpeg-location", "/opt/ff", "--cookies",
                "/data/cookies-3.txt", "--add-header", "Referer:https://page.example/a",
                "--add-header", "User-Agent:UA 1"},
               "--exec=touch /tmp/x")},
      {"header values with line breaks are left out",
       [](SiteRun& r) {
         r.headers = {{"Referer", "https://page.example/a\r\nX-Other: 1"},
                      {"User-Agent", "UA\n"},
                      {"User-Agent", "UA 2"}};
       },
       command(false, "4", plain, clip,
               {"--merge-output-format", "mp4", "--add-header", "User-Agent:UA 2"}, url)},
  };
  for (const auto& c : cases) {
    const FakeReader& reader = c.new_reader ? new_reader : old_reader;
    SiteRun run = base_run(reader.script(), dir / "out");
    c.change(run);
    const auto result = run_site_download(run);
    EXPECT_EQ(result, FetchOutcome::failed("The video was downloaded but its file was not found"))
        << c.what;
    EXPECT_EQ(reader.args(), c.expected) << c.what;
  }
}

TEST(Sites, ProgressLines) {
  TempDir dir;
  const fs::path work = dir / kWork;
  struct Line {
    std::string text;
    const char* report;  // nullptr: none
  };
  const Line lines[] = {
      {R"(ZUVANT{"status":"downloading","downloaded_bytes":100,"total_bytes":1000,"speed":10.5,)"
       R"("eta":4,"fragment_index":3,"fragment_count":10})",
       "video 100 1000 10.5 4 3/10"},
      {R"(ZUVANT{"total_bytes":null,"total_bytes_estimate":1234.7,"downloaded_bytes":-5,)"
       R"("speed":"fast"})",
       "video 0 1234 0 0 0/0"},
      {R"(ZUVANT{"total_bytes":0,"total_bytes_estimate":50,"eta":-3.5})", "video 0 50 0 -3.5 0/0"},
      {R"(ZUVANT  {"downloaded_bytes":1e30,"fragment_count":2.9}  )",
       "video 18446744073709551615 0 0 0 0/2"},
      {"ZUVANT[1,2]", "video 0 0 0 0 0/0"},
      {R"(ZUVANT{"downloaded_bytes":5} x)", nullptr},
      {"ZUVANTnot json", nullptr},
      {"ZUVANT", nullptr},
      {R"([download] ZUVANT{"downloaded_bytes":1})", nullptr},
      {"[Merger] Merging formats into \"clip.mp4\"", "joining 0 0 0 0 0/0"},
      {R"(ZUVANT{"status":"finished","downloaded_bytes":7,"total_bytes":7})", "audio 7 7 0 0 0/0"},
      {R"(ZUVANT{"status":"downloading","downloaded_bytes":1})", "audio 1 0 0 0 0/0"},
      {"[ExtractAudio] Destination: clip.mp3", "joining 0 0 0 0 0/0"},
      {"x [EmbedSubtitle] Embedding subtitles", "joining 0 0 0 0 0/0"},
      {"ZUVANT{\"downloaded_bytes\":2}\r", "audio 2 0 0 0 0/0"},
      // Bytes that are not UTF-8 neither stop the reading nor spoil the rest of the line.
      {"\xff\xfe junk", nullptr},
      {"ZUVANT{\"filename\":\"a\xff\",\"downloaded_bytes\":9}", "audio 9 0 0 0 0/0"},
      {"ZUVANTFILE  /x/first.mp4 ", nullptr},
      {"ZUVANTFILE\t" + (work / "last clip.mp4").string() + "\xc2\xa0", nullptr},
  };
  std::string out;
  std::vector<std::string> expected;
  for (const auto& l : lines) {
    out += l.text + "\n";
    if (l.report) expected.push_back(l.report);
  }
  // The last line has no line feed.
  out += R"(ZUVANT{"downloaded_bytes":3})";
  expected.push_back("audio 3 0 0 0 0/0");

  FakeReader reader("cat \"$D/out.txt\"");
  write_text(reader / "out.txt", out);
  Recorder rec;
  SiteRun run = base_run(reader.script(), dir.path());
  write_text(work / "last clip.mp4", "video");
  run.progress = rec.sink();
  EXPECT_EQ(run_site_download(run), FetchOutcome::finished(dir / "last clip.mp4"));
  EXPECT_EQ(rec.reports, expected);

  // An audio-only run stays in the "video" phase.
  write_text(reader / "out.txt", R"(ZUVANT{"status":"finished","downloaded_bytes":1})"
                                 "\n"
                                 R"(ZUVANT{"status":"downloading","downloaded_bytes":2})"
                                 "\n");
  Recorder audio;
  run.audio_only = true;
  run.progress = audio.sink();
  run_site_download(run);
  EXPECT_EQ(audio.reports, (std::vector<std::string>{"video 1 0 0 0 0/0", "video 2 0 0 0 0/0"}));
}

TEST(Sites, Outcomes) {
  const std::string long_message = std::string(298, 'x') + "\xc3\xa9\xc3\xa9" + "tail";
  // yt-dlp's request to report a fault it did not expect.
  const std::string report =
      "please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the "
      "appropriate issue template. Confirm you are on the latest version using  yt-dlp -U";
  const std::string no_ffmpeg =
      "FFmpeg is missing, and this download needs it. Install FFmpeg (on Debian or Ubuntu: sudo "
      "apt install ffmpeg); Zuvant Downloader finds it when it next starts.";
  struct Case {
    const char* what;
    std::string out, err;
    int code;
    FetchOutcome result;
  };
  const auto failed = FetchOutcome::failed;
  const Case cases[] = {
      {"file line and exit 0", "ZUVANTFILE@/a.mp4\n", "", 0, FetchOutcome::finished("a.mp4")},
      {"exit 0 without a file line", "", "", 0,
       failed("The video was downloaded but its file was not found")},
      {"exit 0 wins over drm", "ZUVANTFILE@/a.mp4\n", "drm\n", 0, FetchOutcome::finished("a.mp4")},
      {"the ERROR line", "ZUVANTFILE@/a.mp4\n",
       "WARNING: [generic] Falling back\nERROR: [generic] Unable to download: HTTP Error 404\n"
       "ERROR: second\n",
       1, failed("[generic] Unable to download: HTTP Error 404")},
      {"every ERROR: taken out", "", "note ERROR: one ERROR: two ERROR\n", 2,
       failed("note one two ERROR")},
      {"cut to 300 characters", "", "ERROR: " + long_message + "\n", 1,
       failed(std::string(298, 'x') + "\xc3\xa9\xc3\xa9")},
      {"DRM in capitals beats the ERROR line", "", "ERROR: no formats\nThis video has DRM\n", 1,
       FetchOutcome::protected_media(kProtectedText)},
      {"drm in any case", "", "ERROR: [generic] x: This video is Drm protected\n", 1,
       FetchOutcome::protected_media(kProtectedText)},
      // Only copy protection makes a protected end, whatever yt-dlp's words.
      {"an ERROR line that begins Protected", "", "ERROR: Protected video: sign in to watch\n", 1,
       failed("Protected video: sign in to watch")},
      {"lower-case error is no ERROR line", "", "error: something\n", 1,
       failed("The site did not send the video")},
      {"bad bytes before the ERROR line", "", "\xff\xfe\nERROR: later\n", 1, failed("later")},
      // Killed from outside: no message of its own. A high exit code is no signal.
      {"ended by a signal", "", "", -9,
       failed("The site reader (yt-dlp) stopped before it finished")},
      {"exit code 137", "", "", 137, failed("The site did not send the video")},
      {"the request to report the fault is dropped", "",
       "ERROR: [generic] x: Unable to extract title; " + report + "\n", 1,
       failed("[generic] x: Unable to extract title")},
      {"after a full stop too", "", "ERROR: Something broke. P" + report.substr(1) + "\n", 1,
       failed("Something broke.")},
      {"dropped before the cut", "", "ERROR: " + std::string(250, 'y') + "; " + report + "\n", 1,
       failed(std::string(250, 'y'))},
      {"nothing but the request: kept", "", "ERROR: " + report + "\n", 1,
       failed(report.substr(0, 300))},
      // FFmpeg's absence, as this yt-dlp and later ones say it.
      {"no ffmpeg for the audio", "",
       "ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide the path "
       "using --ffmpeg-location\n",
       1, failed(no_ffmpeg)},
      {"no ffprobe", "",
       "ERROR: Postprocessing: ffprobe not found. Please install or provide the path using "
       "--ffmpeg-location\n",
       1, failed(no_ffmpeg)},
      {"no ffmpeg to join", "",
       "ERROR: You have requested merging of multiple formats but ffmpeg is not installed. "
       "Aborting due to --abort-on-error\n",
       1, failed(no_ffmpeg)},
      {"no ffmpeg for a stream", "",
       "ERROR: m3u8 download detected but ffmpeg could not be found. Please install\n", 1,
       failed(no_ffmpeg)},
      {"a link that names ffmpeg is no missing ffmpeg", "",
       "ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found (ffmpeg.html)\n", 1,
       failed("[generic] Unable to download webpage: HTTP Error 404: Not Found (ffmpeg.html)")},
  };
  // "@" in a file line stands for the working folder, and a finished file is named relative to
  // the job's folder, into which it moves.
  for (const auto& c : cases) {
    TempDir dir;
    FakeReader reader(std::string("cat \"$D/out.txt\"; cat \"$D/err.txt\" >&2; ") +
                      (c.code < 0 ? "kill -9 $$" : "exit " + std::to_string(c.code)));
    const SiteRun run = base_run(reader.script(), dir.path());
    std::string out = c.out;
    if (const size_t at = out.find('@'); at != std::string::npos) {
      out.replace(at, 1, run.work.string());
    }
    write_text(run.work / "a.mp4", "video");
    write_text(reader / "out.txt", out);
    write_text(reader / "err.txt", c.err);
    FetchOutcome want = c.result;
    if (want.end == FetchEnd::Finished) want.file = dir.path() / want.file;
    EXPECT_EQ(run_site_download(run), want) << c.what;
  }
}

// The finished file moves out of the working folder into the job's folder, never over a file that
// is there, and only a file of the working folder counts as the run's.
TEST(Sites, TheFinishedFileMovesOutOfTheWorkingFolder) {
  const auto foreign =
      FetchOutcome::failed("The site reader gave a file that this download did not write");
  const auto missing = FetchOutcome::failed("The video was downloaded but its file was not found");
  struct Case {
    const char* what;
    std::string named;                // the file line, relative to the job's folder
    std::vector<std::string> beside;  // the user's files in the job's folder
    FetchOutcome result;              // a finished file relative to the job's folder
  };
  const std::string work = kWork;
  const Case cases[] = {
      {"its own file", work + "/clip.mp4", {}, FetchOutcome::finished("clip.mp4")},
      {"its name taken meanwhile",
       work + "/clip.mp4",
       {"clip.mp4", "clip (2).mp4"},
       FetchOutcome::finished("clip (3).mp4")},
      {"a name of the working folder spelt another way",
       work + "//./clip.mp4",
       {},
       FetchOutcome::finished("clip.mp4")},
      {"a file of the job's folder", "clip.mp4", {"clip.mp4"}, foreign},
      {"a file of another folder", "other/clip.mp4", {"other/clip.mp4"}, foreign},
      {"a file below the working folder", work + "/sub/clip.mp4", {}, foreign},
      {"a missing file", work + "/gone.mp4", {}, missing},
      {"a folder", work + "/sub", {}, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeReader reader("cat \"$D/out.txt\"");
    const SiteRun run = base_run(reader.script(), dir.path());
    fs::create_directories(run.work / "sub");
    fs::create_directories(dir / "other");
    write_text(run.work / "clip.mp4", "video");
    write_text(run.work / "sub" / "clip.mp4", "video");
    for (const auto& name : c.beside) write_text(dir / name, "user's");
    write_text(reader / "out.txt", "ZUVANTFILE" + (dir / c.named).string() + "\n");
    FetchOutcome want = c.result;
    if (want.end == FetchEnd::Finished) want.file = dir.path() / want.file;
    EXPECT_EQ(run_site_download(run), want);
    for (const auto& name : c.beside) EXPECT_EQ(read_text(dir / name), "user's") << name;
    if (want.end == FetchEnd::Finished) {
      EXPECT_EQ(read_text(want.file), "video");
      EXPECT_FALSE(fs::exists(run.work / "clip.mp4"));
    }
  }
}

TEST(Sites, StartFailures) {
  TempDir dir;
  SiteRun run = base_run(dir / "missing" / "yt-dlp", dir / "out");
  EXPECT_EQ(
      run_site_download(run),
      FetchOutcome::failed("Could not start the site reader (yt-dlp): No such file or directory"));
  write_text(dir / "file", "");
  run.folder = (dir / "file" / "sub").string();
  EXPECT_EQ(run_site_download(run),
            FetchOutcome::failed("Could not make the folder: Not a directory"));
}

// Waits up to `limit` for `done`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t read_pid(const fs::path& path) {
  return static_cast<pid_t>(std::stol(read_text(path)));
}

TEST(Sites, PauseWhileSilentStopsEverything) {
  // yt-dlp reports once, then is silent in a long merge (its ffmpeg in the background), and
  // would end with a file.
  FakeReader reader(
      "printf 'ZUVANT{\"downloaded_bytes\":1}\\n'\n"
      "sleep 30 & echo $! > \"$D/child.tmp\"; mv \"$D/child.tmp\" \"$D/child\"\n"
      "sleep 30\n"
      "printf 'ZUVANTFILE/x/clip.mp4\\n'\n");
  TempDir dir;
  Recorder rec;
  SiteRun run = base_run(reader.script(), dir.path());
  run.progress = rec.sink();
  FetchOutcome result;
  std::thread t([&] { result = run_site_download(run); });
  const bool started = eventually([&] { return rec.count() == 1 && fs::exists(reader / "child"); });
  const auto paused_at = std::chrono::steady_clock::now();
  run.cancel->store(true);
  t.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(result, FetchOutcome::paused());
  EXPECT_LT(std::chrono::steady_clock::now() - paused_at, std::chrono::seconds(3));
  const pid_t pid = read_pid(reader / "pid");
  const pid_t child = read_pid(reader / "child");
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(process_alive(child));
  EXPECT_FALSE(process_group_alive(pid));
}

// The end of the program stops the engine's children: a run that yt-dlp was ended under is paused,
// not failed, and a run that comes after starts no yt-dlp and is paused as well.
TEST(Sites, TheEndOfTheProgramPausesTheRun) {
  FakeReader reader("sleep 30");
  TempDir dir;
  SiteRun run = base_run(reader.script(), dir.path());
  run.children = std::make_shared<ChildRegistry>();
  std::thread program_end([&] {
    if (eventually([&] { return fs::exists(reader / "pid"); })) {
      run.children->stop_all(std::chrono::milliseconds(300));
    }
  });
  const FetchOutcome stopped = run_site_download(run);
  program_end.join();
  ASSERT_TRUE(run.children->stopping());
  EXPECT_EQ(stopped, FetchOutcome::paused());
  EXPECT_FALSE(process_alive(read_pid(reader / "pid")));

  fs::remove(reader / "pid");
  EXPECT_EQ(run_site_download(run), FetchOutcome::paused());
  EXPECT_FALSE(fs::exists(reader / "pid"));
}

TEST(Sites, PauseBeforeTheNextLine) {
  // The flag is looked at before each line: nothing after the pause is reported.
  FakeReader reader(
      "printf 'ZUVANT{\"downloaded_bytes\":1}\\n'\n"
      "while [ ! -e \"$D/go\" ]; do sleep 0.01; done\n"
      "printf 'ZUVANT{\"downloaded_bytes\":2}\\nZUVANTFILE/x/clip.mp4\\n'\n");
  TempDir dir;
  Recorder rec;
  SiteRun run = base_run(reader.script(), dir.path());
  run.progress = rec.sink();
  FetchOutcome result;
  std::thread t([&] { result = run_site_download(run); });
  ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  run.cancel->store(true);
  write_text(reader / "go", "");
  t.join();
  EXPECT_EQ(result, FetchOutcome::paused());
  EXPECT_EQ(rec.reports, std::vector<std::string>{"video 1 0 0 0 0/0"});
}

// yt-dlp's error output is read to its end, its lines made valid UTF-8; a reader that is asked to
// stop ends although something still holds the stream open (a process that left yt-dlp's group).
TEST(Sites, ErrorOutputIsReadToItsEndOrUntilStopped) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string written = "ERROR: gone\nbad \xff byte\nno line end";
    ASSERT_EQ(::write(fds[1], written.data(), written.size()),
              static_cast<ssize_t>(written.size()));
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::string text;
    std::thread reader([&] {
      text = read_stderr_lines(fds[0], &stop);
      ended = true;
    });
    // The reader waits on the open stream; what was written is read meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended);
    if (stopped) {
      stop = true;
    } else {
      ::close(fds[1]);
    }
    for (int i = 0; i < 500 && !ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended);
    stop = true;  // a reader that did not end is stopped, so that the test ends
    reader.join();
    if (stopped) ::close(fds[1]);
    EXPECT_EQ(text, "ERROR: gone\nbad \xef\xbf\xbd byte\nno line end\n");
  }
}

// A process of an earlier run of the job (left by a program that was killed, say) is still alive
// and ignores SIGTERM: the new yt-dlp starts only once it is gone, and carries the job's mark.
TEST(Sites, EarlierChildOfTheJobIsStoppedFirst) {
  TempDir dir;
  const std::string mark = site_job_mark(dir.path(), 7);
  const std::string name = mark.substr(0, mark.find('='));
  const std::string value = mark.substr(mark.find('=') + 1);
  // An orphan: its parent shell ends at once.
  test::RunOptions o;
  o.args = {"/bin/sh", "-c", "(trap '' TERM; exec sleep 60) >/dev/null 2>&1 & echo $!"};
  o.env = {{name, value}};
  const auto started = test::run_program("/bin/sh", o);
  ASSERT_EQ(started.exit_code, 0);
  const pid_t orphan = static_cast<pid_t>(std::stol(started.out));
  ASSERT_TRUE(eventually([&] { return process_alive(orphan); }));
  // Another job's process is left alone.
  test::RunOptions other = o;
  other.env = {{name, site_job_mark(dir.path(), 77).substr(name.size() + 1)}};
  const pid_t bystander = static_cast<pid_t>(std::stol(test::run_program("/bin/sh", other).out));

  const fs::path finished = dir / "out" / kWork / "clip.mp4";
  FakeReader reader("s=$(cut -d' ' -f3 /proc/" + std::to_string(orphan) +
                    "/stat 2>/dev/null)\n"
                    "echo \"${s:-gone}\" > \"$D/orphan\"\n"
                    "printf '%s' \"$" +
                    name +
                    "\" > \"$D/mark\"\n"
                    "printf 'ZUVANTFILE%s\\n' '" +
                    finished.string() + "'\n");
  SiteRun run = base_run(reader.script(), dir / "out");
  write_text(finished, "video");
  run.mark = mark;
  EXPECT_EQ(run_site_download(run), FetchOutcome::finished(dir / "out" / "clip.mp4"));
  const std::string state = read_text(reader / "orphan");
  EXPECT_TRUE(state == "gone\n" || state == "Z\n") << state;
  EXPECT_FALSE(process_alive(orphan));
  EXPECT_EQ(read_text(reader / "mark"), value);
  EXPECT_TRUE(process_alive(bystander));
  ::kill(bystander, SIGKILL);
}

// The job's side: the cookie file, progress into the job, the file's removal.
class SiteJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::make_engine(data_.path());
    job_ = test::make_job(12, JobState::Downloading, "https://media.example/v/1");
    job_.how = "site";
    job_.kind = "video";
    job_.folder = (data_ / "out").string();
    job_.name = "clip";
    engine_->jobs.lock()->push_back(job_);
    cancel_ = std::make_shared<std::atomic<bool>>(false);
  }

  fs::path cookie_path() const { return data_ / "cookies-12.txt"; }

  // Copies the file passed with "--cookies" and its mode, then reports and ends with a file that
  // it writes where "-o" says.
  static constexpr const char* kCopyCookies =
      "prev=\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$prev\" = --cookies ]; then cp \"$a\" \"$D/cookies\"; stat -c %a \"$a\" > "
      "\"$D/mode\"; fi\n"
      "  if [ \"$prev\" = -o ]; then out=$a; fi\n"
      "  prev=$a\n"
      "done\n"
      "printf 'ZUVANT{\"downloaded_bytes\":10,\"total_bytes\":40,\"fragment_index\":1,"
      "\"fragment_count\":4,\"speed\":5}\\n'\n"
      "f=\"${out%.%(ext)s}.mp4\"; echo video > \"$f\"; printf 'ZUVANTFILE%s\\n' \"$f\"\n";

  TempDir data_;
  std::shared_ptr<Engine> engine_;
  Job job_;
  CancelFlag cancel_;
};

TEST_F(SiteJobs, CookieFileAndProgress) {
  const double nan = std::nan("");
  job_.cookies = {
      {"example.com", "/", "a", "1", false, 3600.9, false},
      {"..media.example.com", "/p\tq", "b", "x\ty", true, -5.0, true},
      {".media.example", "/", "c\r\n", "3", false, nan, false},
      {"", "/", "d", "4", false, 1e30, false},
  };
  job_.headers = {{"Referer", "https://page.example/"}};
  FakeReader reader(kCopyCookies);
  EXPECT_EQ(run_site_with_cookies(*engine_, job_, cancel_, 6, reader.script(), true),
            FetchOutcome::finished(data_ / "out" / "clip.mp4"));
  EXPECT_EQ(read_text(reader / "cookies"),
            "# Netscape HTTP Cookie File\n"
            ".example.com\tTRUE\t/\tFALSE\t3600\ta\t1\n"
            "media.example.com\tFALSE\t/pq\tTRUE\t0\tb\txy\n"
            ".media.example\tTRUE\t/\tFALSE\t0\tc\t3\n"
            ".\tTRUE\t/\tFALSE\t18446744073709551615\td\t4\n");
  EXPECT_EQ(read_text(reader / "mode"), "600\n");
  EXPECT_FALSE(fs::exists(cookie_path()));
  const auto args = reader.args();
  const std::vector<std::string> tail = {"--cookies",    cookie_path().string(),
                                         "--add-header", "Referer:https://page.example/",
                                         "--",           "https://media.example/v/1"};
  ASSERT_GE(args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<long>(tail.size()), args.end()),
            tail);

  // The report reached the job with the run's connection count.
  const auto job = test::job_by_id(*engine_, 12);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, "video");
  EXPECT_EQ(job->done, 10u);
  EXPECT_EQ(job->total, 40u);
  EXPECT_EQ(job->speed, 5.0);
  EXPECT_EQ(job->connections, 6u);
  EXPECT_EQ(job->parts[3], 1.0f);
  EXPECT_EQ(job->parts[4], 0.0f);
}

TEST_F(SiteJobs, WhenNoCookieFileIsWritten) {
  struct Case {
    const char* what;
    std::string url;
    std::vector<Cookie> cookies;
    bool use_cookies;
  };
  const Cookie plain{"media.example", "/", "a", "1", false, 0.0, true};
  const Cookie secure{"media.example", "/", "s", "2", true, 0.0, true};
  const Case cases[] = {
      {"no cookies", "https://media.example/v", {}, true},
      {"cookies not to be used", "https://media.example/v", {plain}, false},
      {"only secure cookies for an http link", "http://media.example/v", {secure}, true},
  };
  for (const auto& c : cases) {
    FakeReader reader(kCopyCookies);
    job_.url = c.url;
    job_.cookies = c.cookies;
    run_site_with_cookies(*engine_, job_, cancel_, 1, reader.script(), c.use_cookies);
    const auto args = reader.args();
    EXPECT_EQ(std::count(args.begin(), args.end(), "--cookies"), 0) << c.what;
    EXPECT_FALSE(fs::exists(cookie_path())) << c.what;
  }

  // A secure cookie is left out of the file for an http link; the others stay.
  FakeReader reader(kCopyCookies);
  job_.url = "http://media.example/v";
  job_.cookies = {secure, plain};
  run_site_with_cookies(*engine_, job_, cancel_, 1, reader.script(), true);
  EXPECT_EQ(read_text(reader / "cookies"),
            "# Netscape HTTP Cookie File\nmedia.example\tFALSE\t/\tFALSE\t0\ta\t1\n");
}

TEST_F(SiteJobs, CookieFileIsNewAndGoesWhateverTheEnd) {
  // A link left where the cookie file goes is not followed, and its target stays as it was.
  write_text(data_ / "victim", "keep");
  fs::create_symlink(data_ / "victim", cookie_path());
  job_.cookies = {{"media.example", "/", "a", "1", false, 0.0, true}};
  FakeReader failing(std::string(kCopyCookies) + "echo 'ERROR: gone' >&2; exit 1");
  EXPECT_EQ(run_site_with_cookies(*engine_, job_, cancel_, 1, failing.script(), true),
            FetchOutcome::failed("gone"));
  EXPECT_EQ(read_text(data_ / "victim"), "keep");
  EXPECT_EQ(read_text(failing / "cookies"),
            "# Netscape HTTP Cookie File\nmedia.example\tFALSE\t/\tFALSE\t0\ta\t1\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(cookie_path())));

  // A pause ends the run too.
  FakeReader slow(std::string(kCopyCookies) + "sleep 30");
  std::thread t([&] {
    EXPECT_EQ(run_site_with_cookies(*engine_, job_, cancel_, 1, slow.script(), true),
              FetchOutcome::paused());
  });
  const bool copied = eventually([&] { return fs::exists(slow / "mode"); });
  cancel_->store(true);
  t.join();
  EXPECT_TRUE(copied);
  EXPECT_FALSE(fs::exists(cookie_path()));
}

// A site job's runs write into a working folder of the job's own inside its folder: made by its
// first run for it alone, recorded with the job and saved at once, and taken again by its later
// runs while it is there. A record that names anything else is not followed.
TEST_F(SiteJobs, TheWorkingFolderIsTheJobsOwn) {
  struct Case {
    const char* what;
    std::string record;
    enum { None, Folder, Link } there;
    bool taken;  // the recorded folder is the one the run uses
  };
  const Case cases[] = {
      {"a first run", "", Case::None, false},
      {"a later run", ".zuvant-job-Kept01", Case::Folder, true},
      {"a recorded folder that is gone", ".zuvant-job-Gone01", Case::None, false},
      {"a link in the place of the recorded folder", ".zuvant-job-Link01", Case::Link, false},
      {"a record of another form", "../elsewhere", Case::None, false},
      {"a record that names a folder beside it", "elsewhere", Case::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto folder = dir / "dl" / "Clips";  // made by the run
    const auto elsewhere = dir / "dl" / "Clips" / "elsewhere";
    if (c.there != Case::None || c.record.find("elsewhere") != std::string::npos) {
      fs::create_directories(elsewhere);
      write_text(elsewhere / "kept", "x");
      if (c.there == Case::Folder) fs::create_directories(folder / c.record);
      if (c.there == Case::Link) fs::create_directory_symlink(elsewhere, folder / c.record);
    }
    auto engine = test::make_engine(dir / "data");
    fs::create_directories(dir / "data");
    Job job = job_;
    job.folder = folder.string();
    job.work_folder = c.record;
    engine->jobs.lock()->push_back(job);
    FakeReader reader(kCopyCookies);
    ASSERT_EQ(run_site_with_cookies(*engine, job, cancel_, 1, reader.script(), false),
              FetchOutcome::finished(folder / "clip.mp4"));

    const std::string used = test::job_by_id(*engine, 12)->work_folder;
    EXPECT_TRUE(is_work_folder_name(used)) << used;
    if (c.taken) {
      EXPECT_EQ(used, c.record);
    } else {
      EXPECT_NE(used, c.record);
      // Saved at once, before yt-dlp ran.
      const auto saved = parse_jobs_file(read_text(dir / "data" / "downloads.json"));
      ASSERT_TRUE(saved);
      EXPECT_EQ((*saved)[0].work_folder, used);
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / used)));
    const auto args = reader.args();
    const auto o = std::find(args.begin(), args.end(), "-o");
    ASSERT_NE(o, args.end());
    EXPECT_EQ(*(o + 1), (folder / used / "clip.%(ext)s").string());
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_text(elsewhere / "kept"), "x");
      EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    }
  }
}

// A run of a job that is no longer in the list, or no longer this run's (it was removed, or
// started again), makes no working folder and runs nothing.
TEST_F(SiteJobs, ARunOfAJobNoLongerItsOwnMakesNothing) {
  const auto folder = data_ / "out";
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "started again");
    if (removed) {
      engine_->jobs.lock()->clear();
    } else {
      Job again = job_;
      again.run = job_.run + 1;
      *engine_->jobs.lock() = {again};
    }
    FakeReader reader(kCopyCookies);
    EXPECT_EQ(run_site_with_cookies(*engine_, job_, cancel_, 1, reader.script(), false),
              FetchOutcome::paused());
    EXPECT_FALSE(fs::exists(reader / "args"));
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  }
}

// The real yt-dlp and ffmpeg against a file server on 127.0.0.1, with media made by ffmpeg.
class RealReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ytdlp_ = find_tool("yt-dlp", process_env(), std::nullopt);
    const auto ffmpeg = find_tool("ffmpeg", process_env(), std::nullopt);
    ASSERT_TRUE(ytdlp_ && ffmpeg) << "yt-dlp and ffmpeg come with scripts/setup";
    ffmpeg_dir_ = ffmpeg->parent_path();
    // yt-dlp keeps its cache in a temporary home, and nothing goes through a proxy.
    set_env("HOME", (dir_ / "home").string());
    set_env("XDG_CACHE_HOME", (dir_ / "cache").string());
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      set_env(name, std::nullopt);
    }
    fs::create_directories(media_);
  }

  void TearDown() override {
    server_.reset();
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin"});
    test::RunOptions options;
    options.args = args;
    options.cwd = media_.string();
    const auto r = test::run_program((ffmpeg_dir_ / "ffmpeg").string(), options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // A video-only HLS stream of test pictures of `size`, `seconds` long in one-second segments, as
  // `<name>.m3u8` and `<name>N.ts` in the media folder.
  void hls_video(const std::string& size, int seconds, const std::string& name) {
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "testsrc=size=" + size + ":rate=5",
            "-t",
            std::to_string(seconds),
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-g",
            "5",
            "-f",
            "hls",
            "-hls_time",
            "1",
            "-hls_playlist_type",
            "vod",
            "-hls_segment_filename",
            name + "%d.ts",
            name + ".m3u8"});
  }

  // Hands `hand_over` (the inbox's JSON form) to `engine`, which makes `count` jobs of it, and
  // waits (bounded) until every job has ended; the jobs as they then stand.
  static std::vector<Job> hand_over_and_wait(Engine& engine, const std::string& hand_over,
                                             size_t count) {
    auto incoming = read_incoming(hand_over);
    EXPECT_TRUE(incoming);
    if (!incoming) return {};
    if (add_incoming(engine, std::move(*incoming)) != count) {
      ADD_FAILURE() << "the hand-over did not give " << count << " jobs";
      return {};
    }
    const auto ended = [&] {
      const auto jobs = snapshot_jobs(engine);
      return std::all_of(jobs.begin(), jobs.end(),
                         [](const Job& j) { return j.state > JobState::Paused; });
    };
    for (int i = 0; i < 600 && !ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(engine.tasks.wait_idle(std::chrono::seconds(30)));
    return snapshot_jobs(engine);
  }

  // An engine whose jobs run through the real job task, HTTP client, yt-dlp and ffmpeg, into
  // `out_`.
  std::shared_ptr<Engine> job_engine() {
    auto engine = test::make_engine(dir_ / "data", 3, 4, out_.string());
    fs::create_directories(engine->data_dir);
    auto client = HttpClient::create(HttpClient::Options{"test", std::chrono::seconds(5), 4});
    EXPECT_TRUE(client);
    if (client) engine->client = *client;
    engine->ytdlp = ytdlp_;
    engine->ffmpeg = ffmpeg_dir_;
    engine->fetch_job = fetch_job;
    return engine;
  }

  // While the file `hold_` exists, requests for the paths it lists wait until it is gone.
  void start_server() {
    auto child =
        ChildProcess::start(run_children(), "/usr/bin/python3",
                            {ZUVANT_MEDIA_SERVER, media_.string(), log_.string(), hold_.string()},
                            ChildProcess::Output::Pipe);
    ASSERT_TRUE(child) << child.error().text();
    server_.emplace(std::move(*child));
    UniqueFd out = server_->take_stdout();
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pfd{out.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(line.find('\n'), std::string::npos) << "the file server did not start";
    base_url_ = "http://127.0.0.1:" + line.substr(0, line.find('\n'));
  }

  TempDir dir_;
  fs::path media_ = dir_ / "media";
  fs::path out_ = dir_ / "out";
  fs::path log_ = dir_ / "requests.log";
  fs::path hold_ = dir_ / "hold";
  std::optional<fs::path> ytdlp_;
  fs::path ffmpeg_dir_;
  std::optional<ChildProcess> server_;
  std::string base_url_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(RealReader, DirectFileWithCookiesAndHeaders) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=8000", "-t", "1", "-c:v", "libx264", "-preset",
          "ultrafast", "-c:a", "aac", "clip.mp4"});
  start_server();
  auto engine = test::make_engine(dir_ / "data");
  fs::create_directories(engine->data_dir);
  engine->ffmpeg = ffmpeg_dir_;
  Job job = test::make_job(5, JobState::Downloading, base_url_ + "/clip.mp4");
  job.how = "site";
  job.kind = "video";
  job.folder = out_.string();
  job.name = "50% off $HOME";
  job.headers = {{"X-Test", "yes"}};
  job.cookies = {{"127.0.0.1", "/", "plain", "1", false, 0.0, true},
                 {"127.0.0.1", "/", "secret", "2", true, 0.0, true}};
  engine->jobs.lock()->push_back(job);
  const auto cancel = std::make_shared<std::atomic<bool>>(false);

  const auto result = run_site_with_cookies(*engine, job, cancel, 3, *ytdlp_, true);
  ASSERT_EQ(result, FetchOutcome::finished(out_ / "50% off $HOME.mp4"));
  const auto size = fs::file_size(result.file);
  EXPECT_EQ(size, fs::file_size(media_ / "clip.mp4"));
  const auto reported = test::job_by_id(*engine, 5);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->phase, "audio");  // the one stream has finished
  EXPECT_EQ(reported->done, size);
  EXPECT_FALSE(fs::exists(engine->data_dir / "cookies-5.txt"));
  // Every request carried the header and the plain cookie, never the secure one.
  const std::string log = read_text(log_);
  EXPECT_NE(log.find("/clip.mp4\tcookie=plain=1\tx-test=yes\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("x-test=\n"), std::string::npos) << log;
}

TEST_F(RealReader, PlaylistWithSeparateAudioIsJoined) {
  hls_video("64x48", 2, "video");
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "2", "-c:a", "aac",
          "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
          "a%d.ts", "audio.m3u8"});
  write_text(media_ / "master.m3u8",
             "#EXTM3U\n"
             "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\","
             "DEFAULT=YES,AUTOSELECT=YES,URI=\"audio.m3u8\"\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=64x48,"
             "CODECS=\"avc1.42c00a,mp4a.40.2\",AUDIO=\"aud\"\n"
             "video.m3u8\n");
  start_server();
  Recorder rec;
  SiteRun run = base_run(*ytdlp_, out_);
  run.url = base_url_ + "/master.m3u8";
  run.name = "m";
  run.ffmpeg = ffmpeg_dir_;
  run.progress = rec.sink();
  const auto result = run_site_download(run);
  ASSERT_EQ(result, FetchOutcome::finished(out_ / "m.mp4"));

  // Both streams are in the joined file.
  test::RunOptions probe;
  probe.args = {"ffprobe",           "-v",  "error",   "-show_entries",
                "stream=codec_type", "-of", "csv=p=0", result.file.string()};
  const auto streams = test::run_program((ffmpeg_dir_ / "ffprobe").string(), probe);
  EXPECT_EQ(streams.out, "video\naudio\n");

  // The video stream first, then the audio stream, fragment by fragment; "joining" where this
  // yt-dlp prints its joining lines.
  std::lock_guard lock(rec.mutex);
  ASSERT_FALSE(rec.reports.empty());
  EXPECT_TRUE(rec.reports.front().starts_with("video ")) << rec.reports.front();
  const auto first_audio =
      std::find_if(rec.reports.begin(), rec.reports.end(),
                   [](const std::string& r) { return r.starts_with("audio "); });
  ASSERT_NE(first_audio, rec.reports.end());
  EXPECT_TRUE(std::all_of(first_audio, rec.reports.end(),
                          [](const std::string& r) { return !r.starts_with("video "); }));
  EXPECT_TRUE(std::any_of(rec.reports.begin(), rec.reports.end(),
                          [](const std::string& r) { return !r.ends_with("/0"); }));
  const bool joined = std::count(rec.reports.begin(), rec.reports.end(), "joining 0 0 0 0 0/0");
  EXPECT_EQ(joined, run.reader_options->options(*ytdlp_, run.children).no_quiet);
}

TEST_F(RealReader, SampleAesPlaylistIsProtected) {
  write_text(media_ / "protected",
             "#EXTM3U\n#EXT-X-VERSION:5\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
             "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\","
             "KEYFORMAT=\"com.apple.streamingkeydelivery\",KEYFORMATVERSIONS=\"1\"\n"
             "#EXTINF:1.0,\nv0.ts\n#EXT-X-ENDLIST\n");
  start_server();
  SiteRun run = base_run(*ytdlp_, out_);
  run.url = base_url_ + "/protected";
  run.ffmpeg = ffmpeg_dir_;
  EXPECT_EQ(run_site_download(run), FetchOutcome::protected_media(kProtectedText));
}

// A master playlist that marks copy protection at addresses that do not end in .m3u8 (no
// extension at all, or a fragment after it): the answer shows the playlist, both jobs end
// protected, and yt-dlp, which sees no protection in such a list and would fetch the stream and
// end done, never runs.
TEST_F(RealReader, ProtectedMasterWhoseAddressDoesNotSaySoIsNeverFetched) {
  fs::create_directories(media_ / "hls");
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "libx264", "-preset",
          "ultrafast", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
          "-hls_segment_filename", "hls/v%d.ts", "hls/video.m3u8"});
  const std::string master =
      "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=64x48\nvideo.m3u8\n";
  write_text(media_ / "hls" / "sa-noext", master);
  write_text(media_ / "hls" / "sa.m3u8", master);
  start_server();
  auto engine = job_engine();
  const auto jobs =
      hand_over_and_wait(*engine,
                         R"({"page":{"title":"Streams"},"items":[{"url":")" + base_url_ +
                             R"(/hls/sa-noext","title":"a","needsApp":true},{"url":")" + base_url_ +
                             R"(/hls/sa.m3u8#x","title":"b","needsApp":true}]})",
                         2);
  ASSERT_EQ(jobs.size(), 2u);
  for (const Job& job : jobs) {
    EXPECT_EQ(job.state, JobState::Protected) << job.url << ": " << job.error;
    EXPECT_EQ(job.error, kProtectedText) << job.url;
  }
  // One request each, the probe's (the two jobs run at the same time): nothing of the stream
  // was fetched, nothing written.
  std::vector<std::string> requests;
  std::istringstream log(read_text(log_));
  for (std::string line; std::getline(log, line);) requests.push_back(line);
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/hls/sa-noext\tcookie=\tx-test=",
                                                "/hls/sa.m3u8\tcookie=\tx-test="}));
  EXPECT_TRUE(!fs::exists(out_ / "Streams") || fs::is_empty(out_ / "Streams"));
}

// yt-dlp's error lines become the job's error: FFmpeg's absence in the program's own words. An
// audio job whose FFmpeg folder holds no FFmpeg (removed since the program started) gets its file
// from the site, and then yt-dlp cannot convert it.
TEST_F(RealReader, MissingFfmpegIsSaidPlainly) {
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-c:a", "flac",
          "song.flac"});
  start_server();
  auto engine = job_engine();
  fs::create_directories(dir_ / "no-ffmpeg");
  engine->ffmpeg = dir_ / "no-ffmpeg";
  const auto jobs =
      hand_over_and_wait(*engine,
                         R"({"page":{"title":"Music"},"items":[{"url":")" + base_url_ +
                             R"(/song.flac","title":"song","kind":"audio","needsApp":true}]})",
                         1);
  ASSERT_EQ(jobs.size(), 1u);
  const Job& job = jobs[0];
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_EQ(job.error,
            "FFmpeg is missing, and this download needs it. Install FFmpeg (on Debian or Ubuntu: "
            "sudo apt install ffmpeg); Zuvant Downloader finds it when it next starts.");
  EXPECT_NE(read_text(log_).find("/song.flac\t"), std::string::npos);  // yt-dlp did run
}

// Two site jobs of one name keep their own files: the first fails (the site has no video yet) and
// keeps its name, the second gets another name and finishes; resumed, the first ends with the
// video of its own link, never with the second job's file.
TEST_F(RealReader, TwoSiteJobsOfOneNameKeepTheirOwnFiles) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "libx264", "-preset",
          "ultrafast", "first.mp4"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x24:rate=5", "-t", "2", "-c:v", "libx264",
          "-preset", "ultrafast", "second.mp4"});
  fs::create_directories(media_ / "b");
  fs::copy_file(media_ / "second.mp4", media_ / "b" / "clip");
  start_server();
  auto engine = job_engine();
  const auto add = [&](const std::string& path) {
    auto incoming = read_incoming(R"({"page":{"title":"Clips"},"items":[{"url":")" + base_url_ +
                                  path + R"(","title":"clip","needsApp":true}]})");
    ASSERT_TRUE(incoming);
    ASSERT_EQ(add_incoming(*engine, std::move(*incoming)), 1u);
  };
  const auto ended = [&](size_t i) {
    for (int k = 0; k < 600 && snapshot_jobs(*engine)[i].state <= JobState::Paused; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return snapshot_jobs(*engine)[i];
  };

  add("/a/clip");
  ASSERT_EQ(ended(0).state, JobState::Failed);
  add("/b/clip");
  const Job second = ended(1);
  ASSERT_EQ(second.state, JobState::Done) << second.error;
  EXPECT_EQ(second.name, "clip (2)");
  fs::create_directories(media_ / "a");
  fs::copy_file(media_ / "first.mp4", media_ / "a" / "clip");
  resume_job(*engine, snapshot_jobs(*engine)[0].id);
  const Job first = ended(0);
  ASSERT_TRUE(engine->tasks.wait_idle(std::chrono::seconds(30)));
  ASSERT_EQ(first.state, JobState::Done) << first.error;
  EXPECT_NE(first.saved, second.saved);
  EXPECT_EQ(read_text(first.saved), read_text(media_ / "first.mp4"));
  EXPECT_EQ(read_text(second.saved), read_text(media_ / "second.mp4"));
}

// An audio job paused while ffmpeg converts its download, then resumed, ends with the whole
// song: the half-written mp3 of the stopped run is not taken for the finished file, and the
// source of the conversion does not stay.
TEST_F(RealReader, AConversionPausedHalfwayIsDoneAgain) {
  constexpr int kSeconds = 900;  // long enough that the conversion takes a while
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t",
          std::to_string(kSeconds), "-c:a", "flac", "song.flac"});
  start_server();
  auto engine = job_engine();
  auto incoming = read_incoming(R"({"page":{"title":"Music"},"items":[{"url":")" + base_url_ +
                                R"(/song.flac","title":"song","kind":"audio","needsApp":true}]})");
  ASSERT_TRUE(incoming);
  ASSERT_EQ(add_incoming(*engine, std::move(*incoming)), 1u);
  const uint64_t id = snapshot_jobs(*engine)[0].id;
  // The conversion writes into the job's working folder.
  const auto converting = [&] {
    const std::string work = snapshot_jobs(*engine)[0].work_folder;
    std::error_code ec;
    return !work.empty() && fs::file_size(out_ / "Music" / work / "song.mp3", ec) > 0 && !ec;
  };
  for (int i = 0;
       i < 3000 && !converting() && snapshot_jobs(*engine)[0].state == JobState::Downloading; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(converting()) << snapshot_jobs(*engine)[0].error;
  pause_job(*engine, id);
  ASSERT_TRUE(engine->tasks.wait_idle(std::chrono::seconds(30)));
  ASSERT_EQ(snapshot_jobs(*engine)[0].state, JobState::Paused);

  resume_job(*engine, id);
  for (int i = 0; i < 1200 && snapshot_jobs(*engine)[0].state <= JobState::Paused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(engine->tasks.wait_idle(std::chrono::seconds(30)));
  const Job done = snapshot_jobs(*engine)[0];
  ASSERT_EQ(done.state, JobState::Done) << done.error;
  EXPECT_EQ(done.saved, (out_ / "Music" / "song.mp3").string());
  EXPECT_EQ(done.work_folder, "");
  test::RunOptions probe;
  probe.args = {"ffprobe",         "-v",  "error",   "-show_entries",
                "format=duration", "-of", "csv=p=0", done.saved};
  const auto duration = test::run_program((ffmpeg_dir_ / "ffprobe").string(), probe);
  ASSERT_EQ(duration.exit_code, 0) << duration.err;
  EXPECT_NEAR(std::stod(duration.out), kSeconds, 1.0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out_ / "Music")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"song.mp3"});
}

// A converting job whose conversion fails removes the pieces of its runs and nothing else: the
// files that the user saved into its folder while it ran, whose names are the job's name and an
// extension, all stay.
TEST_F(RealReader, AFailedConversionLeavesTheUsersFilesAlone) {
  write_text(media_ / "notes.flac", std::string(4096, 'x'));  // no audio that ffmpeg can read
  start_server();
  auto engine = job_engine();
  // The job's run waits until the user's files are there.
  std::atomic<bool> go{false};
  engine->fetch_job = [&go](Engine& e, const Job& job, const CancelFlag& cancel, uint64_t n) {
    for (int i = 0; i < 2000 && !go; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fetch_job(e, job, cancel, n);
  };
  auto incoming =
      read_incoming(R"({"page":{"title":"Talks"},"items":[{"url":")" + base_url_ +
                    R"(/notes.flac","title":"notes","kind":"audio","needsApp":true}]})");
  ASSERT_TRUE(incoming);
  ASSERT_EQ(add_incoming(*engine, std::move(*incoming)), 1u);
  const auto folder = out_ / "Talks";
  const std::vector<std::string> users = {"notes.txt", "notes.pdf", "notes.ods", "notes.mp3.part"};
  fs::create_directories(folder);
  for (const auto& name : users) write_text(folder / name, "user's " + name);
  go = true;
  for (int i = 0; i < 600 && snapshot_jobs(*engine)[0].state <= JobState::Paused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(engine->tasks.wait_idle(std::chrono::seconds(30)));
  const Job failed = snapshot_jobs(*engine)[0];
  EXPECT_EQ(failed.name, "notes");
  ASSERT_EQ(failed.state, JobState::Failed);
  EXPECT_NE(failed.error.find("conversion failed"), std::string::npos) << failed.error;
  EXPECT_EQ(failed.work_folder, "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = users;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  for (const auto& name : users) EXPECT_EQ(read_text(folder / name), "user's " + name);
}

// A site job removed halfway keeps its pieces on disk, and a new job of the same name (the same
// link handed over again, with another height) never continues from them: its file has one
// resolution from start to end.
TEST_F(RealReader, ANewJobNeverContinuesFromARemovedJobsPieces) {
  constexpr int kSegments = 8;
  for (const auto& [variant, size] : {std::pair{"hi", "160x90"}, std::pair{"lo", "64x36"}}) {
    hls_video(size, kSegments, variant);
  }
  write_text(media_ / "talk.m3u8",
             "#EXTM3U\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=160x90\nhi.m3u8\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=100000,RESOLUTION=64x36\nlo.m3u8\n");
  // The second half of the larger stream is held back until the first job is gone.
  std::string held;
  for (int i = kSegments / 2; i < kSegments; ++i) held += "/hi" + std::to_string(i) + ".ts\n";
  write_text(hold_, held);
  start_server();
  auto engine = test::make_engine(dir_ / "data", 3, 1, out_.string());
  fs::create_directories(engine->data_dir);
  engine->ytdlp = ytdlp_;
  engine->ffmpeg = ffmpeg_dir_;
  engine->fetch_job = fetch_job;
  // The playlist's link is checked for copy protection before yt-dlp runs.
  auto client = HttpClient::create(HttpClient::Options{"test", std::chrono::seconds(5), 4});
  ASSERT_TRUE(client);
  engine->client = *client;
  const auto hand_over = [&](const std::string& height) {
    auto incoming = read_incoming(R"({"page":{"title":"Talks"},"items":[{"url":")" + base_url_ +
                                  R"(/talk.m3u8","title":"Talk","needsApp":true)" + height + "}]}");
    ASSERT_TRUE(incoming);
    ASSERT_EQ(add_incoming(*engine, std::move(*incoming)), 1u);
  };

  hand_over("");
  ASSERT_EQ(snapshot_jobs(*engine).size(), 1u);
  const uint64_t first = snapshot_jobs(*engine)[0].id;
  // Removed once three of its eight fragments are in; it cannot get past the fourth.
  const auto halfway = [&] {
    const auto jobs = snapshot_jobs(*engine);
    return jobs[0].parts.size() == 16 && jobs[0].parts[5] >= 1.0f;
  };
  for (int i = 0; i < 3000 && !halfway() && snapshot_jobs(*engine)[0].state <= JobState::Paused;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(halfway()) << snapshot_jobs(*engine)[0].error;
  const std::string pieces = snapshot_jobs(*engine)[0].work_folder;
  remove_job(*engine, first);
  ASSERT_TRUE(engine->tasks.wait_idle(std::chrono::seconds(30)));
  const auto folder = out_ / "Talks";
  ASSERT_FALSE(pieces.empty());
  // Removal keeps the files: the pieces of the removed job are still there.
  ASSERT_TRUE(fs::is_directory(folder / pieces));
  EXPECT_FALSE(fs::is_empty(folder / pieces));
  EXPECT_FALSE(fs::exists(folder / "Talk.mp4"));

  fs::remove(hold_);
  hand_over(R"(,"height":36)");
  ASSERT_EQ(snapshot_jobs(*engine).size(), 1u);
  for (int i = 0; i < 1200 && snapshot_jobs(*engine)[0].state <= JobState::Paused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(engine->tasks.wait_idle(std::chrono::seconds(30)));
  const Job done = snapshot_jobs(*engine)[0];
  ASSERT_EQ(done.state, JobState::Done) << done.error;
  EXPECT_EQ(done.name, "Talk");
  EXPECT_EQ(done.saved, (folder / "Talk.mp4").string());
  EXPECT_TRUE(fs::is_directory(folder / pieces));

  // Every frame of the file has the smaller size, and every frame of the stream is there.
  test::RunOptions probe;
  probe.args = {
      "ffprobe", "-v",   "error",   "-select_streams", "v", "-show_entries", "frame=width,height",
      "-of",     "flat", done.saved};
  const auto frames = test::run_program((ffmpeg_dir_ / "ffprobe").string(), probe);
  ASSERT_EQ(frames.exit_code, 0) << frames.err;
  std::istringstream lines(frames.out);
  std::map<std::string, int> sizes;  // "width=64", "height=36": how many frames have it
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {".width=", ".height="}) {
      if (const size_t at = line.find(key); at != std::string::npos) ++sizes[line.substr(at + 1)];
    }
  }
  EXPECT_EQ(sizes, (std::map<std::string, int>{{"height=36", kSegments * 5},
                                               {"width=64", kSegments * 5}}));
}

// Site jobs handed over like any other: through the scheduler and the real job task, to done
// with the download mark, or to protected for a locked stream.
TEST_F(RealReader, HandedOverSiteJobsRunToTheirEnd) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "libx264", "-preset",
          "ultrafast", "clip.mp4"});
  write_text(media_ / "locked",
             "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\"\n"
             "#EXTINF:1.0,\nv0.ts\n#EXT-X-ENDLIST\n");
  start_server();
  auto engine = job_engine();
  const auto jobs = hand_over_and_wait(
      *engine,
      R"({"page":{"title":"Clips"},"headers":{"referer":"http://127.0.0.1/page"},)"
      R"("items":[{"url":")" +
          base_url_ +
          R"(/clip.mp4","title":"clip","needsApp":true},)"
          R"({"url":")" +
          base_url_ + R"(/locked","title":"locked","needsApp":true}]})",
      2);
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_EQ(jobs[0].state, JobState::Done) << jobs[0].error;
  EXPECT_EQ(jobs[0].saved, (out_ / "Clips" / "clip.mp4").string());
  EXPECT_EQ(jobs[0].total, fs::file_size(jobs[0].saved));
  if (set_file_attribute(jobs[0].saved, "user.probe", "1")) {
    EXPECT_EQ(file_attribute(jobs[0].saved, "user.xdg.origin.url"), base_url_ + "/clip.mp4");
    EXPECT_EQ(file_attribute(jobs[0].saved, "user.xdg.referrer.url"), "http://127.0.0.1/page");
  }
  EXPECT_EQ(jobs[1].state, JobState::Protected);
  EXPECT_EQ(jobs[1].error, kProtectedText);
}

}  // namespace
}  // namespace zuvant
