// A child process for tests of real executables: arguments, environment changes, standard output
// and error captured to files, signals, and waiting with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tle::testing {

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt: remove the variable
  std::string working_dir;                                 // empty: inherit
  std::vector<int> closed_descriptors;                     // of 0, 1, 2: closed in the child (`2>&-`)
};

class Process {
 public:
  Process(const std::string& exe, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit; true when it ended within the timeout.
  bool wait(std::chrono::milliseconds timeout);
  bool running();
  // Exit status, or 128 + signal number when a signal ended it. Valid after wait() returned true.
  int exit_status() const { return status_; }
  bool killed_by_signal() const { return signaled_; }

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool done_ = false;
  bool signaled_ = false;
  int status_ = -1;
};

// Runs to completion (or kills after `timeout`) and returns the process for inspection.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run_process(const std::string& exe, const std::vector<std::string>& args, const ProcessOptions& options = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tle::testing
