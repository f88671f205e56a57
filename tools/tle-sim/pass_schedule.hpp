// Passes of the operator's satellite over the ground stations, computed from the wall clock: the
// first AOS a few seconds after the simulator's start, then one pass every interval, each lasting
// the configured duration, the stations taken in turn.
#pragma once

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

 private:
  PassSettings settings_;
  TimePoint first_aos_;
};

}  // namespace tle::sim
