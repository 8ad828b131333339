// The native-messaging host, run as the browser runs it: the built program as a child process
// with the caller's origin as argument, one frame on standard input.
#include "bridge/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "bridge/extension.h"
#include "bridge/inbox.h"
#include "engine/incoming.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::TempDir;

const std::string kOrigin(kAllowedOrigin);
// The reply to hello when no extension manifest is found beside the program.
const std::string kHello = R"({"app":"0.3.3","extension":null,"ok":true})";
const std::string kNotAllowed =
    R"({"error":"Only the Zuvant Downloader extension can use this app.","ok":false})";
const std::string kUnknown = R"({"error":"Unknown request","ok":false})";
const std::string kUnreadable =
    R"({"error":"The links in this request could not be read","ok":false})";

// Four-byte length in little-endian order, written byte by byte so it does not depend on the
// host's byte order. For example, 0x01020304 becomes 04 03 02 01.
std::string header(uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

std::string frame(std::string_view body) {
  return header(static_cast<uint32_t>(body.size())) + std::string(body);
}

// A hello request whose one extra member is nested `depth` levels deep in all.
std::string nested_hello(size_t depth) {
  // The outer object is the first level, so depth - 1 arrays follow. For example, depth 3 gives
  // {"type":"hello","x":[[]]}.
  return R"({"type":"hello","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

// A hello request padded with white space to exactly `size` bytes.
std::string hello_of_size(size_t size) {
  const std::string head = R"({"type":"hello")";
  // The head is 15 bytes, so size 20 gives 4 spaces and then "}". Size must be at least 16.
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

// Runs the program with program as argv[0], the given arguments and input, and ZUVANT_DATA_DIR
// pointing at data.
test::RunResult run_host(const std::string& program, std::vector<std::string> args,
                         std::string input, const std::filesystem::path& data) {
  test::RunOptions o;
  o.args = {program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.input = std::move(input);
  o.env = {{"ZUVANT_DATA_DIR", data.string()}};
  return test::run_program(program, o);
}

uint32_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the set-id and sticky bits as well, so an exact comparison also catches those.
  return st.st_mode & 07777;
}

TEST(Host, FramesCallersAndRequests) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string want;  // the reply's JSON text; empty for no reply at all
    bool keep_input_open = false;
  };
  std::string upper = kOrigin;
  upper[19] = static_cast<char>(upper[19] - 'a' + 'A');
  // Every case expects a whole reply or none at all. A frame that is cut short, too long or not
  // exactly one valid JSON value gets no reply, even from a refused caller. Nesting is allowed up
  // to 128 levels. A repeated key takes its last value. The origin argument is matched exactly and
  // may follow other arguments.
  const Case cases[] = {
      {"no input", {kOrigin}, "", ""},
      {"short length", {kOrigin}, std::string("\x05\x00", 2), ""},
      {"length 0", {kOrigin}, header(0), ""},
      {"length over the limit, input left open",
       {kOrigin},
       header(kMaxRequestBytes + 1) + "{}",
       "",
       true},
      {"length at the limit", {kOrigin}, frame(hello_of_size(kMaxRequestBytes)), kHello},
      {"message cut short", {kOrigin}, header(40) + R"({"type":"hello"})", ""},
      {"hello", {kOrigin}, frame(R"({"type":"hello"})"), kHello},
      {"white space around", {kOrigin}, frame(" \t\r\n{\"type\":\"hello\"}\n "), kHello},
      {"escaped type", {kOrigin}, frame(R"({"type":"h\u0065llo"})"), kHello},
      {"repeated type: the last counts",
       {kOrigin},
       frame(R"({"type":"x","type":"hello"})"),
       kHello},
      {"trailing text", {kOrigin}, frame(R"({"type":"hello"} x)"), ""},
      {"two values", {kOrigin}, frame(R"({"type":"hello"}{})"), ""},
      {"invalid UTF-8", {kOrigin}, frame("{\"type\":\"hello\",\"x\":\"\xff\"}"), ""},
      {"lone surrogate", {kOrigin}, frame(R"({"type":"hello","x":"\ud800"})"), ""},
      {"number out of range", {kOrigin}, frame(R"({"type":"hello","x":1e400})"), ""},
      {"nested 128 deep", {kOrigin}, frame(nested_hello(128)), kHello},
      {"nested 129 deep", {kOrigin}, frame(nested_hello(129)), ""},
      {"nested 100000 deep", {kOrigin}, frame(nested_hello(100000)), ""},
      {"origin prefix alone", {"chrome-extension://"}, frame(R"({"type":"hello"})"), kNotAllowed},
      {"the id alone",
       {"chrome-extension://", std::string(kExtensionId)},
       frame(R"({"type":"hello"})"),
       kNotAllowed},
      {"id without the slash",
       {kOrigin.substr(0, kOrigin.size() - 1)},
       frame(R"({"type":"hello"})"),
       kNotAllowed},
      {"id in upper case", {upper}, frame(R"({"type":"hello"})"), kNotAllowed},
      {"wrong caller, broken frame", {"chrome-extension://"}, frame("{"), ""},
      {"wrong caller, download",
       {"chrome-extension://"},
       frame(R"({"type":"download"})"),
       kNotAllowed},
      {"origin after another argument",
       {"--parent-window=0", kOrigin},
       frame(R"({"type":"hello"})"),
       kHello},
      {"type in another case", {kOrigin}, frame(R"({"type":"Hello"})"), kUnknown},
      {"type with a space", {kOrigin}, frame(R"({"type":" hello"})"), kUnknown},
      {"type not a text", {kOrigin}, frame(R"({"type":["hello"]})"), kUnknown},
      {"no type", {kOrigin}, frame(R"({"kind":"hello"})"), kUnknown},
      {"array", {kOrigin}, frame(R"(["hello"])"), kUnknown},
      {"bare text", {kOrigin}, frame(R"("hello")"), kUnknown},
      {"download without items", {kOrigin}, frame(R"({"type":"download"})"), kUnreadable},
  };
  // Each case gets a fresh temporary folder, so nothing written by one case can affect the next.
  for (const auto& c : cases) {
    TempDir dir;
    test::RunOptions o;
    o.args = {ZUVANT_PROGRAM};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.input = c.input;
    // For the over-limit length, keeping input open shows the host gives up without waiting for a
    // body it will never read.
    o.keep_input_open = c.keep_input_open;
    o.env = {{"ZUVANT_DATA_DIR", (dir / "data").string()}};
    // A host stuck reading shows up as timed_out instead of hanging the test.
    o.limit = std::chrono::seconds(15);
    const auto r = test::run_program(ZUVANT_PROGRAM, o);
    EXPECT_FALSE(r.timed_out) << c.name;
    // The exit code is 0 whether the request was answered, refused or dropped.
    EXPECT_EQ(r.exit_code, 0) << c.name;
    // An empty want means no bytes at all, not even a frame header.
    EXPECT_EQ(r.out, c.want.empty() ? "" : frame(c.want)) << c.name;
  }
}

TEST(Host, ClosedOutputStillEndsWithZero) {
  TempDir dir;
  test::RunOptions o;
  o.args = {ZUVANT_PROGRAM, kOrigin};
  o.input = frame(R"({"type":"hello"})");
  // The reader of the host's output is gone, so writing the reply fails.
  o.output_closed = true;
  o.env = {{"ZUVANT_DATA_DIR", (dir / "data").string()}};
  const auto r = test::run_program(ZUVANT_PROGRAM, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);  // not killed by SIGPIPE
}

TEST(Host, HelloRecordsTheTimeAndReadsTheExtensionBesideTheProgram) {
  TempDir dir;
  // A copy of the program with an "extension" folder beside it.
  std::filesystem::create_directories(dir / "bin" / "extension");
  const auto program = dir / "bin" / "zuvant-downloader";
  // A copy lets the test place the extension folder beside the program it runs.
  std::filesystem::copy_file(ZUVANT_PROGRAM, program);
  const auto manifest = dir / "bin" / "extension" / "manifest.json";

  struct Case {
    std::optional<std::string> manifest;  // none: no file
    std::string extension;                // the reply's value
  };
  const Case cases[] = {
      {std::nullopt, "null"},
      {R"({"manifest_version":3,"version":"1.2.3"})", R"("1.2.3")"},
      {"\n{\"version\":\"2.\\u0030\"}\n", R"("2.0")"},
      {R"({"version":7})", "null"},
      {R"({"version":"1.0")", "null"},
      {R"({"version":"1.0"} {})", "null"},
      {R"(["version","1.0"])", "null"},
  };
  for (const auto& c : cases) {
    // Removing the file clears the previous case's manifest. When the file is absent, remove
    // returns false without throwing.
    std::filesystem::remove(manifest);
    if (c.manifest) test::write_text(manifest, *c.manifest);
    const uint64_t before = unix_now();
    const auto r =
        run_host(program.string(), {kOrigin}, frame(R"({"type":"hello"})"), dir / "data");
    const uint64_t after = unix_now();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, frame(R"({"app":"0.3.3","extension":)" + c.extension + R"(,"ok":true})"))
        << c.manifest.value_or("(none)");
    // The host records the time as decimal digits only, and the value must fall between the clock
    // readings taken just before and after the run.
    const std::string seen = test::read_text(dir / "data" / "extension-seen");
    ASSERT_TRUE(std::regex_match(seen, std::regex("[0-9]+"))) << seen;
    EXPECT_GE(std::stoull(seen), before);
    EXPECT_LE(std::stoull(seen), after);
  }
}

TEST(Host, HelloIsOkWhenNothingCanBeWritten) {
  TempDir dir;
  test::write_text(dir / "file", "");
  // The data folder sits under a regular file and cannot be made, yet hello still answers ok.
  const auto r =
      run_host(ZUVANT_PROGRAM, {kOrigin}, frame(R"({"type":"hello"})"), dir / "file" / "data");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, frame(kHello));
}

TEST(Host, DownloadWritesTheRequestBackAsOneHandOverFile) {
  TempDir dir;
  const std::string request =
      R"({"type":"download","page":{"url":"https://site.example/p","title":"Caf\u00e9 \/ \"x\""},)"
      R"("items":[{"url":"https://site.example/a.zip","height":720,"languages":[]}],)"
      R"("n":[1E2,-0,1.50,-7,18446744073709551615,18446744073709551616,0.0000001],)"
      R"("z":{"b":true,"a":null,"b":false},"cookies":[])";
  const std::string want =
      R"({"cookies":[],"items":[{"height":720,"languages":[],"url":"https://site.example/a.zip"}],)"
      R"("n":[100.0,0,1.5,-7,18446744073709551615,1.8446744073709552e+19,1e-7],)"
      R"("page":{"title":"Café / \"x\"","url":"https://site.example/p"},"type":"download",)"
      R"("z":{"a":null,"b":false}})";
  const uint64_t before = unix_now();
  // The request text above has no closing brace; it is added here.
  const auto r = run_host(ZUVANT_PROGRAM, {kOrigin}, frame(request + "}"), dir / "data");
  const uint64_t after = unix_now();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, frame(R"({"ok":true})"));

  const auto inbox = dir / "data" / "inbox";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(inbox)) {
    names.push_back(e.path().filename());
  }
  ASSERT_EQ(names.size(), 1u);  // no temporary file left beside it
  std::smatch m;
  // The name is two positive decimal numbers, and the first must be the time of the run.
  ASSERT_TRUE(std::regex_match(names[0], m, std::regex("([1-9][0-9]*)-([1-9][0-9]*)\\.json")))
      << names[0];
  EXPECT_GE(std::stoull(m[1]), before);
  EXPECT_LE(std::stoull(m[1]), after);
  const std::string content = test::read_text(inbox / names[0]);
  EXPECT_EQ(content, want);
  // The written form must also be accepted by the same reader that consumes the inbox.
  EXPECT_TRUE(read_incoming(content).has_value());  // what the inbox reader will take
  // Private: the hand-over holds the browser's cookies.
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(inbox), 0700u);
  EXPECT_EQ(mode_of(inbox / names[0]), 0600u);
}

// The written form can be far longer than the request (each number in full): a hand-over that
// the inbox reader would refuse for its size is not written and not answered with ok.
TEST(Host, DownloadIsOkOnlyWhenTheReaderWillTakeIt) {
  // A request of 10000 numbers "9E9" and a text of `pad` letters. How long its written form is
  // without the text is learnt from the host itself.
  const auto request = [](size_t pad) {
    std::string numbers;
    // Each "9E9" is written back longer than its three bytes, so the hand-over outgrows the
    // request.
    for (size_t i = 0; i < 10000; ++i) numbers += i == 0 ? "9E9" : ",9E9";
    return R"({"type":"download","items":[],"n":[)" + numbers + R"(],"p":")" +
           std::string(pad, 'x') + R"("})";
  };
  size_t unpadded = 0;
  {
    TempDir dir;
    const auto r = run_host(ZUVANT_PROGRAM, {kOrigin}, frame(request(0)), dir / "data");
    ASSERT_EQ(r.out, frame(R"({"ok":true})"));
    for (const auto& e : std::filesystem::directory_iterator(dir / "data" / "inbox")) {
      // With request(0) the inbox holds exactly one file, so this is its size.
      unpadded = std::filesystem::file_size(e.path());
    }
    ASSERT_GT(unpadded, request(0).size());  // the numbers are written longer
  }
  // Each 'x' is written back as one byte, so a padding of size - unpadded makes the written file
  // exactly size bytes.
  const auto request_written_as = [&](size_t size) { return request(size - unpadded); };
  // 3 MiB of "9E9": written longer than the reader's limit.
  std::string all_numbers = R"({"type":"download","items":[],"n":[9E9)";
  while (all_numbers.size() + 6 < 3 * 1024 * 1024) all_numbers += ",9E9";
  // The loop stops while size + 6 is still under 3 MiB, so with "]}" added the request stays below
  // 3 MiB.
  all_numbers += "]}";
  struct Case {
    const char* name;
    std::string request;
    bool ok;
  };
  const Case cases[] = {
      {"written at the reader's limit", request_written_as(kMaxHandOverBytes), true},
      {"written one byte over it", request_written_as(kMaxHandOverBytes + 1), false},
      {"3 MiB of short numbers", all_numbers, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The request itself fits the request limit, so any refusal comes from the size of its written
    // form.
    ASSERT_LE(c.request.size(), kMaxRequestBytes) << c.name;
    test::RunOptions o;
    o.args = {ZUVANT_PROGRAM, kOrigin};
    o.input = frame(c.request);
    o.env = {{"ZUVANT_DATA_DIR", (dir / "data").string()}};
    o.limit = std::chrono::seconds(120);  // millions of numbers: slow under the sanitizers
    const auto r = test::run_program(ZUVANT_PROGRAM, o);
    EXPECT_EQ(r.out, frame(c.ok ? R"({"ok":true})" : R"({"ok":false})")) << c.name;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir / "data" / "inbox")) {
      files.push_back(e.path());
    }
    // A refused hand-over leaves no file at all, not even a temporary one.
    ASSERT_EQ(files.size(), c.ok ? 1u : 0u) << c.name;
    if (c.ok) {
      // At the limit the written file is exactly kMaxHandOverBytes, which shows the padding
      // arithmetic matched.
      EXPECT_EQ(std::filesystem::file_size(files[0]), kMaxHandOverBytes) << c.name;
    }
  }
}

TEST(Host, HandOverIsNeverSeenHalfWritten) {
  TempDir dir;
  const auto inbox = dir / "data" / "inbox";
  std::filesystem::create_directories(inbox);
  const std::string request =
      R"({"items":[],"pad":")" + std::string(4 << 20, 'x') + R"(","type":"download"})";
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    std::set<std::string> checked;
    while (!done) {
      // A listing that fails counts as an empty folder, and the loop simply tries again.
      for (const auto& name : list_folder(inbox).value_or(std::vector<std::string>{})) {
        // Uses the program's own filter for inbox names, so only files the inbox reader would pick
        // up are checked, and each finished file only once.
        if (!is_inbox_file(name) || checked.contains(name)) continue;
        // Any visible inbox file that differs from the full request counts as seen half-written.
        if (read_file(inbox / name) == request) {
          checked.insert(name);
        } else {
          ++torn;
        }
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    const auto r = run_host(ZUVANT_PROGRAM, {kOrigin}, frame(request), dir / "data");
    EXPECT_EQ(r.out, frame(R"({"ok":true})"));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

// An empty "ZUVANT_DATA_DIR" is test mode, but with the usual data folder: the hand-over goes to
// its inbox, never into the working folder.
TEST(Host, DownloadWithAnEmptyDataFolderVariableUsesTheUsualFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir / "work");
  test::RunOptions o;
  o.args = {ZUVANT_PROGRAM, kOrigin};
  o.input = frame(R"({"type":"download","items":[]})");
  o.env = {{"ZUVANT_DATA_DIR", ""},
           {"HOME", dir.path().string()},
           {"XDG_DATA_HOME", (dir / "share").string()}};
  // The working folder is set apart, so a hand-over written relative to it would show up there.
  o.cwd = (dir / "work").string();
  const auto r = test::run_program(ZUVANT_PROGRAM, o);
  EXPECT_EQ(r.out, frame(R"({"ok":true})"));
  size_t files = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(dir / "share" / "Zuvant Downloader" / "inbox")) {
    ++files;
    // Only keys the request held are written, in sorted order.
    EXPECT_EQ(test::read_text(e.path()), R"({"items":[],"type":"download"})");
  }
  EXPECT_EQ(files, 1u);
  // The working folder must stay empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "work"));
}

// A "download" request is checked by the reader that the program uses for the hand-over: one it
// would drop without a word is refused with an error instead, and nothing is written. One that it
// takes is ok, even when it holds no link.
TEST(Host, DownloadIsOkOnlyWhenItReadsAsAHandOver) {
  struct Case {
    const char* name;
    std::string request;
    bool ok;
  };
  // Refused: a missing or non-array items, an item without a text url, a height past 32 bits,
  // headers given as a list, or a cookie without its value. Accepted: an empty items list and
  // unknown keys.
  const Case cases[] = {
      {"no items", R"({"type":"download","page":{"url":"https://s.example/"}})", false},
      {"items a text", R"({"type":"download","items":"x"})", false},
      {"items an object", R"({"type":"download","items":{"url":"https://s.example/a"}})", false},
      {"an item without its link", R"({"type":"download","items":[{"title":"a"}]})", false},
      {"a link that is no text", R"({"type":"download","items":[{"url":7}]})", false},
      {"a height out of range",
       R"({"type":"download","items":[{"url":"https://s.example/a","height":4294967296}]})", false},
      {"headers a list", R"({"type":"download","items":[],"headers":["a"]})", false},
      {"a cookie without its value",
       R"({"type":"download","items":[],"cookies":[{"domain":"d","path":"/","name":"n",)"
       R"("secure":false}]})",
       false},
      {"a link", R"({"type":"download","items":[{"url":"https://s.example/a"}]})", true},
      {"no link at all", R"({"type":"download","items":[]})", true},
      {"keys it does not know", R"({"type":"download","items":[],"tab":3,"page":{"x":1}})", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto r = run_host(ZUVANT_PROGRAM, {kOrigin}, frame(c.request), dir / "data");
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, frame(c.ok ? R"({"ok":true})" : kUnreadable)) << c.name;
    std::vector<std::string> written;
    // A refused request may leave no inbox folder at all.
    if (std::filesystem::exists(dir / "data" / "inbox")) {
      for (const auto& e : std::filesystem::directory_iterator(dir / "data" / "inbox")) {
        written.push_back(test::read_text(e.path()));
      }
    }
    ASSERT_EQ(written.size(), c.ok ? 1u : 0u) << c.name;
    if (c.ok) {
      EXPECT_TRUE(read_incoming(written[0]).has_value()) << c.name;
    }
  }
}

TEST(Host, DownloadThatCannotBeWrittenIsNotOk) {
  TempDir dir;
  test::write_text(dir / "file", "");
  const auto r = run_host(ZUVANT_PROGRAM, {kOrigin}, frame(R"({"type":"download","items":[]})"),
                          dir / "file" / "data");
  EXPECT_EQ(r.exit_code, 0);
  // A write failure answers with ok false, not with the unreadable-links error.
  EXPECT_EQ(r.out, frame(R"({"ok":false})"));
}

TEST(Host, RefusedCallerWritesNothing) {
  TempDir dir;
  const auto r = run_host(ZUVANT_PROGRAM, {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                          frame(R"({"type":"download","items":[]})"), dir / "data");
  EXPECT_EQ(r.out, frame(kNotAllowed));
  // A refused caller does not even get the data folder made.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// The host mode loads nothing of the window and runs on one thread: looked at while it waits for
// its request, after everything that runs before main and at start has run, then answered.
TEST(Host, LoadsNoWindowLibrariesAndRunsOnOneThread) {
  TempDir dir;
  int in[2], out[2];
  // O_CLOEXEC keeps the other pipe ends out of the child. dup2 makes new descriptors that stay
  // open across exec, so only standard input and output reach the program.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string data = "ZUVANT_DATA_DIR=" + (dir / "data").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::putenv(const_cast<char*>(data.c_str()));
    ::execl(ZUVANT_PROGRAM, ZUVANT_PROGRAM, kOrigin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  // Waiting for its request once it reads standard input.
  bool waiting = false;
  // Polls for up to 500 times 10 ms, about 5 seconds, until the child blocks on standard input. By
  // then all start-up code has run.
  for (int i = 0; i < 500 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // In the read system call (or, where that cannot be seen, asleep in the kernel's pipe code).
    const std::string syscall = test::read_text(proc / "syscall");
    const std::string wchan = test::read_text(proc / "wchan");
    // The first field of /proc/PID/syscall is the number of the system call the process is blocked
    // in.
    waiting = syscall.starts_with(std::to_string(SYS_read) + " ") ||
              wchan.find("pipe") != std::string::npos;
  }
  EXPECT_TRUE(waiting);
  size_t threads = 0;
  // Each entry under task is one thread of the process.
  for (const auto& e : std::filesystem::directory_iterator(proc / "task")) {
    (void)e;
    ++threads;
  }
  EXPECT_EQ(threads, 1u);
  std::set<std::string> window_files;
  const std::string maps = test::read_text(proc / "maps");
  // The maps file lists every mapped file, so any window library loaded at start shows up by name.
  for (const char* name : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "zuvant-shell"}) {
    if (maps.find(name) != std::string::npos) window_files.insert(name);
  }
  EXPECT_TRUE(window_files.empty()) << maps;

  const std::string request = frame(R"({"type":"hello"})");
  EXPECT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(in[1]);
  std::string reply;
  char buf[256];
  // Reads until end of file, which comes when the child closes standard output or exits.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Reaps the child so its exit status can be checked.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(reply, frame(kHello));
}

}  // namespace
}  // namespace zuvant
