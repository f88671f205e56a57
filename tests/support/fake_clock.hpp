// A clock for tests: time stands still until a sleep advances it by exactly the sleep's length,
// every sleep is recorded, and a hook may act at each sleep (change Redis, raise the interrupt, end
// the loop by throwing).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace tle::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1750000000)));

  TimePoint now() const override;
  // Records the length, advances the time, then calls the hook (which may throw).
  void sleep(Seconds duration) override;

  void set_now(TimePoint t);
  void advance(Seconds d);
  std::vector<double> sleeps() const;  // lengths in seconds, in order
  void clear_sleeps();
  // Called after each sleep with the sleep's index (0-based) and length.
  void on_sleep(std::function<void(std::size_t, double)> hook);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<double> sleeps_;
  std::function<void(std::size_t, double)> hook_;
};

// Thrown by test hooks to leave a driver loop without going through the interrupt paths.
struct StopLoop {};

}  // namespace tle::testing
