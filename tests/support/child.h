// A program started in the background for tests that need several live processes: its standard
// output is read line by line, and it can be signalled, waited for and is killed when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zuvant::test {

class Child {
 public:
  // Starts `args[0]` with `args`; `env` changes the test's environment (nullopt removes a
  // variable); standard input is /dev/null, standard error is inherited. With `out_file`,
  // standard output and standard error go to that file instead (and read_line has nothing).
  Child(const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {},
        const std::string& cwd = {}, const std::string& out_file = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output (without its newline), or nothing when none comes in time
  // or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void signal(int sig);
  // The exit code, or nothing when the process did not end in time (-1 when killed by a signal).
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace zuvant::test
