// Runs a program as a child process for tests: argument vector, environment, standard input,
// captured output and exit code, with a time limit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zuvant::test {

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::vector<std::string> args;                          // argv[0] included
  std::map<std::string, std::optional<std::string>> env;  // changes to the test's environment
  std::string input;
  std::string cwd;
  std::chrono::milliseconds limit{20000};
  bool keep_input_open = false;  // standard input stays open after `input` until the child ends
  bool output_closed = false;    // the read end of standard output is closed at once
};

RunResult run_program(const std::string& program, const RunOptions& options);

}  // namespace zuvant::test
