#include "pass_schedule.hpp"

#include <utility>

#include "platform/timestamps.hpp"

namespace tle::sim {

PassSchedule::PassSchedule(PassSettings settings, TimePoint start)
    : settings_(std::move(settings)),
      first_aos_(std::chrono::floor<std::chrono::seconds>(start) + settings_.first_aos) {}

TimePoint PassSchedule::aos(long long index) const {
  return first_aos_ + settings_.interval * index;
}

TimePoint PassSchedule::los(long long index) const {
  return aos(index) + settings_.duration;
}

json::Array PassSchedule::upcoming(TimePoint now, const std::string& satellite_serial) const {
  // The first pass whose LOS is after now: LOS(k) > now  <=>  k * interval > now - LOS(0).
  long long first = 0;
  const auto since_first_los = now - los(0);
  if (since_first_los >= TimePoint::duration::zero()) {
    first = since_first_los / settings_.interval + 1;
  }
  json::Array passes;
  for (long long k = first; k < first + settings_.count; ++k) {
    json::Value pass = json::Value::object();
    pass.set("id", "SIM-" + std::to_string(k + 1));
    pass.set("satellite_serial", satellite_serial);
    const auto& stations = settings_.ground_stations;
    pass.set("ground_station_id", stations[static_cast<std::size_t>(k) % stations.size()]);
    pass.set("aos", iso_seconds_z(aos(k)));
    pass.set("los", iso_seconds_z(los(k)));
    passes.push_back(std::move(pass));
  }
  return passes;
}

}  // namespace tle::sim
