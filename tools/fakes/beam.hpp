// The antenna beam of a ground station, for the ping plug-in that decides replies by geometry: the
// station points its antenna along the orbit of the TLE it was given, and the satellite answers
// when its true position lies within the beam, less often the further off the beam's axis.
//
// The beam's main lobe follows the parabolic approximation of antenna patterns: the gain falls by
// 12 (theta / theta_3dB)^2 dB off the axis, theta_3dB the full half-power width. With the beam's
// half-angle h = theta_3dB / 2 that is 3 (theta / h)^2 dB, half the power at the half-angle. The
// reply probability is the boresight probability times that power ratio, 10^(-0.3 (theta / h)^2),
// inside the half-angle, and zero beyond it (the side lobes are taken as too weak for a link).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/earth_frame.hpp"
#include "platform/sgp4.hpp"

namespace tle::sim {

struct GroundStation {
  std::string id;
  orbit::Geodetic place;
  double half_angle_deg = 0;  // half the half-power width of the beam
};

// The chance that a ping is answered when the satellite is `off_deg` off the beam's axis.
double beam_reply_probability(double off_deg, double half_angle_deg, double boresight_probability);

// A pass of an orbit over a station: from the time it rises above the minimum elevation to the
// time it sets below it (seconds since 1970).
struct SkyPass {
  double aos_unix = 0;
  double los_unix = 0;
};

// The passes that begin between `from` and `to`, found on 20-second steps (a pass above 10 degrees
// of a low orbit lasts minutes), AOS and LOS refined to 0.1 s. A pass in progress at `from` counts
// from `from`. Times where the model refuses the orbit end the search.
std::vector<SkyPass> find_sky_passes(const orbit::Sgp4& orbit, const orbit::Geodetic& station, double from,
                                     double to, double min_elevation_deg);

// Where the antenna points and where the satellite is, seen from the station at one time.
struct Pointing {
  double off_axis_deg = 0;  // between the antenna's axis and the satellite
  double satellite_elevation_deg = 0;
  double satellite_range_km = 0;
};

// The antenna follows `pointed` (the orbit of the TLE the station was given); the satellite flies
// `truth`. Empty when the model refuses either orbit at that time.
std::optional<Pointing> point_antenna(const GroundStation& station, const orbit::Sgp4& pointed,
                                      const orbit::Sgp4& truth, double unix_utc);

}  // namespace tle::sim
