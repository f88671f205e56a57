// The rolling windows by which the tests judge the Space-Track request limits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/clock.hpp"

namespace tle::testing {

// The most requests found in any `window` (a request `window` after another is in the next one).
inline std::size_t busiest(std::vector<TimePoint> times, std::chrono::seconds window) {
  std::sort(times.begin(), times.end());
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

}  // namespace tle::testing
