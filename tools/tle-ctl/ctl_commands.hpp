// The commands of tle-ctl. Each works only on the daemon's own Redis keys and its catalogue file.
#pragma once

#include <iostream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "ctl_options.hpp"
#include "platform/clock.hpp"

namespace tle::ctl {

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // refused, or Redis or the catalogue could not be used
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NO_DAEMON = 3;  // status --json: Redis answered, no daemon is connected

// Runs one parsed command, writing results to `out` and failures to `err`; returns the exit status.
// `log --follow` runs until the clock's sleep throws Interrupted (Ctrl+C), then returns EXIT_OK.
// `catalogue` without --yes reads the operator's answer from `in`. Waits (for the catalogue's
// writers' lock, the follower's polls) go through `clock`.
int execute(const CtlOptions& opts, std::ostream& out, std::ostream& err,
            Clock& clock = RealClock::instance(), std::istream& in = std::cin);

// Writes the usage error as one line and a pointer to --help to `err`; returns EXIT_USAGE.
int usage_error(const UsageError& e, std::ostream& err);

// Parses the arguments after the program name and runs the command.
int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            Clock& clock = RealClock::instance(), std::istream& in = std::cin);

}  // namespace tle::ctl
