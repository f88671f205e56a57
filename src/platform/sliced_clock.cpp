#include "platform/sliced_clock.hpp"

#include <algorithm>

namespace tle {

void SlicedClock::sleep(Seconds duration) {
  if (!(duration.count() > 0)) {
    inner_.sleep(duration);  // the interrupt check of a zero sleep
    return;
  }
  // A sleep of decades is waited as the inner clock would wait it.
  Seconds left = std::min(duration, LONGEST_SLEEP);
  while (left.count() > 0) {
    Seconds slice = left;
    if (const std::optional<Seconds> next = chore_()) slice = std::min(std::max(*next, MIN_SLICE), left);
    inner_.sleep(slice);
    left -= slice;
  }
}

}  // namespace tle
