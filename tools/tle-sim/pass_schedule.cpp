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

long long PassSchedule::first_after(TimePoint now) const {
  // LOS(k) > now  <=>  k * interval > now - LOS(0).
  const auto since_first_los = now - los(0);
  if (since_first_los < TimePoint::duration::zero()) return 0;
  return since_first_los / settings_.interval + 1;
}

std::string PassSchedule::pass_id(long long index) const {
  return "SIM-" + std::to_string(index + 1);
}

std::string PassSchedule::station(long long index) const {
  const auto& stations = settings_.ground_stations;
  return stations[static_cast<std::size_t>(index) % stations.size()];
}

json::Array PassSchedule::upcoming(TimePoint now, const std::string& satellite_serial) const {
  const long long first = first_after(now);
  json::Array passes;
  for (long long k = first; k < first + settings_.count; ++k) {
    json::Value pass = json::Value::object();
    pass.set("id", pass_id(k));
    pass.set("satellite_serial", satellite_serial);
    pass.set("ground_station_id", station(k));
    pass.set("aos", iso_seconds_z(aos(k)));
    pass.set("los", iso_seconds_z(los(k)));
    passes.push_back(std::move(pass));
  }
  return passes;
}

PassSchedule::Window PassSchedule::window_at(TimePoint now) const {
  const long long k = first_after(now);
  Window window{pass_id(k), station(k), std::nullopt};
  if (k > 0) window.since_previous_los_s = std::chrono::duration<double>(now - los(k - 1)).count();
  return window;
}

}  // namespace tle::sim
