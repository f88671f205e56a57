// The counts of one pass from the readings of one ping counter. The plug-in's counters only rise
// between two uploads; one that is seen lower than before was reset (its keys lost, or Redis
// restored from an older snapshot). The pass then keeps what was counted before the reset (up to
// the last value seen) and adds what the counter counted after it: from zero when the counter came
// back below the pass's baseline (lost keys start again at 0); from the baseline when it came back
// at or above it (a snapshot of this pass, whose counts above the baseline are already kept), so
// that the counts of earlier passes are never credited again. A pass's counts are never negative.
#pragma once

#include <algorithm>

#include "platform/timestamps.hpp"

namespace tle::sm {

class PassCounter {
 public:
  explicit PassCounter(long long baseline = 0) : baseline_(baseline), start_(baseline), last_(baseline) {}

  // Takes a reading; true when it shows a reset (a value below the last one seen). `reset_known`:
  // the counter is known to have been lost since the last reading (Redis lost its data), whatever
  // its value; it then counts again from zero.
  bool read(long long value, bool reset_known = false) {
    const bool reset = reset_known || value < last_;
    if (reset) {
      before_reset_ += last_ - start_;
      start_ = value >= baseline_ && !reset_known ? baseline_ : std::min(0LL, value);
    }
    last_ = value;
    return reset;
  }

  // What the pass has counted up to the last reading.
  long long counted() const { return before_reset_ + (last_ - start_); }
  long long baseline() const { return baseline_; }
  long long last() const { return last_; }

 private:
  long long baseline_;  // the counter at the start of the pass
  long long start_;     // where the counter's present run started: the baseline, 0 after a reset
  long long last_;      // the last value seen
  long long before_reset_ = 0;
};

// The two counters over one pass window (the window's LOS tells one window from the next).
struct PassCounts {
  ParsedTime los;
  PassCounter tx, rx;
};

}  // namespace tle::sm
