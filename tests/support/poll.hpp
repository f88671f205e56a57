// Waiting for a condition with a deadline instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace tle::testing {

// Polls `condition` every `interval` until it holds (true) or `timeout` passes (false).
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(10),
              std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// Reads a whole file; empty when it does not exist.
std::string slurp(const std::string& path);

// The NAME=value lines of a file such as tle-sim's sim.env, values as written (no unquoting);
// empty when the file does not exist.
std::map<std::string, std::string> read_env_file(const std::string& path);

}  // namespace tle::testing
