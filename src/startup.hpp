// The daemon's entry point: command line, start-up order, shutdown handling and exit statuses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tle {

struct Options {
  std::string redis_host;
  int redis_port = 6379;
  std::optional<std::string> redis_password;
  std::string mcs_url;
  std::optional<std::string> blob;     // absent or empty: default path
  std::optional<std::string> log_dir;  // absent or empty: default directory
  // The notification hook's executable (absolute path); absent: no hook.
  std::optional<std::string> notify_command;
};

// Thrown by parse_args for -h/--help (status 0) and a bad command line (status 2) after writing
// the help or the usage and error; the entry point exits with `status`.
struct ArgsExit {
  int status;
};

// Parses the arguments after the program name. Writes help to standard output or usage and error
// to standard error, then throws ArgsExit.
Options parse_args(const std::vector<std::string>& args, const std::string& prog = "tle-automation");

// The help output (for tests and the documentation).
std::string help_text(const std::string& prog = "tle-automation");

// The whole program: start-up steps 1 to 14; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace tle
