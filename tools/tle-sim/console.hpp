// The simulator's console: one line per event, written whole from any thread, each line stamped
// with the local time of day so that it can be read beside the daemon's log.
#pragma once

#include <string_view>

namespace tle::sim {

// "12:00:05.250 MCS  POST /api/tle/update ..." on standard output, flushed at once (the output is
// usually a pipe or a file that a script or a test reads while the simulator runs).
void print_line(std::string_view source, std::string_view text);

// The same on standard error, for failures.
void print_error(std::string_view text);

}  // namespace tle::sim
