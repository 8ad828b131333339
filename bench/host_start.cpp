// The bridge mode's round trip for "hello" against the start of a small program: the program
// started as a browser starts its native-messaging host, one hello request written, the reply
// read, and the process waited for; beside it `curl --version`, measured the same way in the same
// run, turn about. Then the bridge mode's loaded libraries as the dynamic loader reports them
// (LD_DEBUG=files). Prints a table and exits 1 when a target is missed.
//
// Usage: zuvant-host-bench [--runs N] PROGRAM CURL
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/extension.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The hello request as one native-messaging frame.
std::string hello_frame() {
  const std::string body = R"({"type":"hello"})";
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return frame + body;
}

struct Run {
  double ms = 0;
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error, when asked for
};

// Starts `args` with `env` added, writes `input` to its standard input (then closes it), reads
// its output to the end and waits for it; the time covers all of that.
std::optional<Run> run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& input, bool keep_err) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (keep_err) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  Run r;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return {};
  }
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    // A program that reads nothing closes its end; its output still counts.
  }
  ::close(in[1]);
  // Both outputs are read as they come: a full pipe would stop the program. A program that takes
  // longer than 30 s is stopped and the run fails.
  char buf[65536];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  const auto deadline = start + std::chrono::seconds(30);
  bool late = false;
  for (int open = 2; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      late = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::waitpid(pid, &r.status, 0);
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(out[0]);
  ::close(err[0]);
  if (late) return {};
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      rest.emplace_back(argv[i]);
    }
  }
  if (rest.size() != 2) {
    std::fputs("usage: zuvant-host-bench [--runs N] PROGRAM CURL\n", stderr);
    return 2;
  }
  const std::string program = rest[0], curl = rest[1];
  // Test mode, with a data folder of the benchmark's own: the hello writes "extension-seen".
  char data_template[] = "/tmp/zuvant-host-bench.XXXXXX";
  if (!::mkdtemp(data_template)) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string data = data_template;
  const std::vector<std::string> env = {"ZUVANT_DATA_DIR=" + data};
  const std::vector<std::string> host = {program, std::string(zuvant::kAllowedOrigin)};
  const std::vector<std::string> curl_version = {curl, "--version"};
  const std::string request = hello_frame();

  // The reply that every round trip must give.
  const auto first = run(host, env, request, false);
  if (!first || first->status != 0 || first->out.find(R"("ok":true)") == std::string::npos) {
    std::fprintf(stderr, "bench: the bridge mode gave no hello reply: %s\n",
                 first ? first->out.c_str() : "it could not be started");
    return 1;
  }
  const auto curl_first = run(curl_version, {}, "", false);
  if (!curl_first || curl_first->status != 0) {
    std::fprintf(stderr, "bench: %s --version failed\n", curl.c_str());
    return 1;
  }

  std::vector<double> host_ms, curl_ms;
  for (int i = 0; i < runs; ++i) {
    const auto h = run(host, env, request, false);
    const auto c = run(curl_version, {}, "", false);
    if (!h || h->status != 0 || h->out != first->out || !c || c->status != 0) {
      std::fputs("bench: a run failed\n", stderr);
      return 1;
    }
    host_ms.push_back(h->ms);
    curl_ms.push_back(c->ms);
  }

  // What the dynamic loader loads for the bridge mode.
  const auto traced = run(host, {"ZUVANT_DATA_DIR=" + data, "LD_DEBUG=files"}, request, true);
  std::set<std::string> libraries, window;
  if (traced) {
    size_t at = 0;
    while ((at = traced->err.find("file=", at)) != std::string::npos) {
      at += 5;
      const size_t end = traced->err.find_first_of(" \t\n;", at);
      const std::string name = traced->err.substr(at, end - at);
      if (name.empty()) continue;
      libraries.insert(name);
      for (const char* w : {"gtk", "gdk", "webkit", "javascriptcore"}) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower.find(w) != std::string::npos) window.insert(name);
      }
    }
  }
  std::filesystem::remove_all(data);

  const double host_median = median(host_ms), curl_median = median(curl_ms);
  const double ratio = host_median / curl_median;
  const bool ratio_met = ratio <= 3.0;
  const bool libraries_met = traced && !libraries.empty() && window.empty();

  std::printf("%d runs each, turn about\n\n", runs);
  std::printf("| measure | median ms | p10 ms | p90 ms |\n|---|---:|---:|---:|\n");
  std::printf("| bridge mode, \"hello\" round trip | %.1f | %.1f | %.1f |\n", host_median,
              percentile(host_ms, 0.1), percentile(host_ms, 0.9));
  std::printf("| `curl --version` | %.1f | %.1f | %.1f |\n\n", curl_median,
              percentile(curl_ms, 0.1), percentile(curl_ms, 0.9));
  std::printf("| target | measured | |\n|---|---|---|\n");
  std::printf("| hello round trip <= 3 x `curl --version` | %.2f x | %s |\n", ratio,
              ratio_met ? "met" : "MISSED");
  std::string named;
  for (const auto& w : window) named += (named.empty() ? "" : ", ") + w;
  std::printf("| no GTK, WebKitGTK or JavaScriptCore loaded (LD_DEBUG=files) | %zu libraries, %s | %s |\n",
              libraries.size(), window.empty() ? "none of them" : named.c_str(),
              libraries_met ? "met" : "MISSED");
  return ratio_met && libraries_met ? 0 : 1;
}
