// tle-ctl: the operator console of the TLE automation daemon.
#include <iostream>
#include <string>
#include <vector>

#include "ctl_commands.hpp"
#include "platform/clock.hpp"

int main(int argc, char** argv) {
  // A write to a Redis connection the server dropped must fail, not kill the console.
  tle::ignore_sigpipe();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tle::ctl::CtlOptions opts;
  try {
    opts = tle::ctl::parse_command_line(args);
  } catch (const tle::ctl::UsageError& e) {
    return tle::ctl::usage_error(e, std::cerr);
  }
  // Only the follower waits: Ctrl+C then ends its sleep and it leaves cleanly. Every other command
  // keeps the default action of the signal.
  if (opts.command == tle::ctl::Command::Log && opts.follow) tle::install_signal_handlers();
  return tle::ctl::execute(opts, std::cout, std::cerr);
}
