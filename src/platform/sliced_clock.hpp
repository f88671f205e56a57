// A clock whose sleeps are cut into slices, with a chore done before each slice: work that cannot
// wait for the end of a sleep of hours (the service manager's watchdog pings, children to reap
// and kill) gets done while the daemon sleeps, on the one thread.
#pragma once

#include <functional>
#include <optional>

#include "platform/clock.hpp"

namespace tle {

class SlicedClock final : public Clock {
 public:
  // Does its work and says how long the next slice may last at most (empty: to the end of the sleep).
  using Chore = std::function<std::optional<Seconds>()>;

  SlicedClock(Clock& inner, Chore chore) : inner_(inner), chore_(std::move(chore)) {}

  TimePoint now() const override { return inner_.now(); }
  // Sleeps `duration` in all, as slices of the inner clock; the chore runs before each slice.
  // A slice the chore asks for is never shorter than MIN_SLICE, so a chore that asks for nothing
  // cannot make the sleep spin. The interrupt ends the sleep at once, as the inner clock's does.
  void sleep(Seconds duration) override;

  static constexpr Seconds MIN_SLICE{0.01};

 private:
  Clock& inner_;
  Chore chore_;
};

}  // namespace tle
