// The simulator's console: one line per event, written whole from any thread, each line stamped
// with the local time of day so that it can be read beside the daemon's log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tle::sim {

// "12:00:05.250 MCS  POST /api/tle/update ..." on standard output, flushed at once (the output is
// usually a pipe or a file that a script or a test reads while the simulator runs).
void print_line(std::string_view source, std::string_view text);

// "12:00:05.250": the local time of day of `when`, as the lines are stamped.
std::string time_of_day(std::chrono::system_clock::time_point when);

// The same on standard error, for failures.
void print_error(std::string_view text);

}  // namespace tle::sim
