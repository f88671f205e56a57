// What the driver tells beyond Redis, at a few points of its turns: the service manager (status
// line, watchdog) and the operators' notification hook listen here (notify_hook.hpp). The driver
// holds the null object unless the entry point gives it one, so without a service manager and
// without a hook nothing is done and nothing is read.
#pragma once

#include <string>

#include "functions/campaign_journal.hpp"
#include "platform/record.hpp"

namespace tle {

class DriverEvents {
 public:
  virtual ~DriverEvents() = default;
  // A turn begins in `state` (after the stop check). Returns normally whatever happens inside.
  virtual void turn_started(const std::string& /*state*/) {}
  // A pass of the candidate under test was counted and written to the campaign journal;
  // `current` is the current-object record with the pass in its totals.
  virtual void pass_counted(const JournalPass& /*pass*/, const Record& /*current*/) {}
  // A candidate's result was recorded (catalogue and journal).
  virtual void result_recorded(const std::string& /*norad_id*/, bool /*success*/) {}

  static DriverEvents& none() {
    static DriverEvents nothing;
    return nothing;
  }
};

}  // namespace tle
