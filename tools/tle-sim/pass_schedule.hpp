// Passes of the operator's satellite over the ground stations, computed from the wall clock: the
// first AOS a few seconds after the simulator's start, then one pass every interval, each lasting
// the configured duration, the stations taken in turn.
#pragma once

#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/json_text.hpp"
#include "scenario.hpp"

namespace tle::sim {

class PassSchedule {
 public:
  // `start` is taken to the whole second, so that every AOS and LOS falls on one.
  PassSchedule(PassSettings settings, TimePoint start);

  // The next passes whose LOS lies after `now` (a pass in progress first), earliest first, as the
  // MCS lists them: objects with id, satellite_serial, ground_station_id, aos and los ("...Z").
  json::Array upcoming(TimePoint now, const std::string& satellite_serial) const;

  TimePoint aos(long long index) const;
  TimePoint los(long long index) const;

  // The pass whose window holds `now`: the first pass whose LOS is after `now` (a pass's window
  // runs from the previous pass's LOS to its own), its station, and the seconds since that previous
  // LOS (none in the first pass's window).
  struct Window {
    std::string pass_id;
    std::string ground_station_id;
    std::optional<double> since_previous_los_s;
  };
  Window window_at(TimePoint now) const;

 private:
  long long first_after(TimePoint now) const;  // index of the first pass whose LOS is after `now`
  std::string pass_id(long long index) const;
  std::string station(long long index) const;

  PassSettings settings_;
  TimePoint first_aos_;
};

}  // namespace tle::sim
