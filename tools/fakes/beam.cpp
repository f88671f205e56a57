/*
 * Turns orbit geometry into link behaviour. find_sky_passes scans an orbit's elevation over a
 * station and bisects each crossing. point_antenna measures how far the true satellite lies off an
 * antenna aimed along another orbit, and beam_reply_probability maps that angle to a reply chance.
 * Both geometric functions propagate through ecef_at, and a model fault there yields an empty
 * result.
 */
#include "fakes/beam.hpp"

#include <algorithm>
#include <cmath>

namespace tle::sim {
namespace {

constexpr double kSearchStep = 20.0;
constexpr double kRefine = 0.1;

// The model works in minutes since its epoch, while the TEME-to-Earth-fixed rotation needs the
// same instant as unix time.
std::optional<orbit::Vec3> ecef_at(const orbit::Sgp4& model, double unix_utc) {
  std::array<double, 3> r{};
  if (model.position(model.minutes_since_epoch(unix_utc), r) != orbit::ModelFault::none) return std::nullopt;
  return orbit::teme_to_ecef(r, unix_utc);
}

}  // namespace

double beam_reply_probability(double off_deg, double half_angle_deg, double boresight_probability) {
  // Written as negations so a NaN angle or half-angle also gives zero; a zero half-angle would
  // otherwise divide by zero below.
  if (!(half_angle_deg > 0) || !(off_deg <= half_angle_deg)) return 0.0;
  const double x = off_deg / half_angle_deg;
  // At the half-angle x = 1 and the factor is 10^-0.3, about 0.50; at half of it x = 0.5 gives
  // about 0.84.
  return boresight_probability * std::pow(10.0, -0.3 * x * x);
}

std::vector<SkyPass> find_sky_passes(const orbit::Sgp4& model, const orbit::Geodetic& station, double from,
                                     double to, double min_elevation_deg) {
  std::vector<SkyPass> passes;
  // Elevation minus the minimum: positive while the pass lasts; empty when the model refuses.
  const auto above = [&](double t) -> std::optional<double> {
    const auto r = ecef_at(model, t);
    if (!r) return std::nullopt;
    return orbit::elevation_deg(station, *r) - min_elevation_deg;
  };
  // The crossing between a time below (or above) and one on the other side, by bisection.
  const auto crossing = [&](double lo, double hi, bool rising) {
    // A 20 s bracket halves eight times before it is under 0.1 s; a model fault mid-search keeps
    // the bracket found so far.
    while (hi - lo > kRefine) {
      const double mid = 0.5 * (lo + hi);
      const auto e = above(mid);
      if (!e) break;
      ((*e > 0) == rising ? hi : lo) = mid;
    }
    // Rising returns the earliest time found above the minimum, setting the latest time found
    // above it.
    return rising ? hi : lo;
  };
  auto previous = above(from);
  if (!previous) return passes;
  std::optional<SkyPass> open;
  if (*previous > 0) open = SkyPass{from, from};
  for (double t = from + kSearchStep;; t += kSearchStep) {
    const auto e = above(t);
    if (!e) break;
    if (!open && *e > 0 && *previous <= 0) {
      // A rise whose bracket starts after `to` ends the search; a pass already open keeps running
      // past `to` until it sets.
      if (t - kSearchStep > to) break;
      const double aos = crossing(t - kSearchStep, t, true);
      open = SkyPass{aos, aos};
    }
    if (open) {
      if (*e <= 0) {
        open->los_unix = crossing(t - kSearchStep, t, false);
        passes.push_back(*open);
        open.reset();
      }
    } else if (t > to) {
      break;
    }
    previous = e;
  }
  return passes;
}

std::optional<Pointing> point_antenna(const GroundStation& station, const orbit::Sgp4& pointed,
                                      const orbit::Sgp4& truth, double unix_utc) {
  const auto axis_target = ecef_at(pointed, unix_utc);
  const auto satellite = ecef_at(truth, unix_utc);
  if (!axis_target || !satellite) return std::nullopt;
  const orbit::Vec3 site = orbit::geodetic_to_ecef(station.place);
  const orbit::Vec3 axis{(*axis_target)[0] - site[0], (*axis_target)[1] - site[1],
                         (*axis_target)[2] - site[2]};
  const orbit::Vec3 los{(*satellite)[0] - site[0], (*satellite)[1] - site[1], (*satellite)[2] - site[2]};
  Pointing p;
  p.off_axis_deg = orbit::angle_between_deg(axis, los);
  p.satellite_elevation_deg = orbit::elevation_deg(station.place, *satellite);
  p.satellite_range_km = std::sqrt(los[0] * los[0] + los[1] * los[1] + los[2] * los[2]);
  return p;
}

}  // namespace tle::sim
