// A simulated rideshare deployment: N objects released from one real element set (the upper
// stage's orbit) with small separation velocities, their element sets derived from it; one of them
// is the operator's satellite, and the operator holds a reference set for it with a realistic error
// (the launch provider's post-deployment set, or one made from the satellite's GPS).
//
// Each object's set is the parent's mean elements plus the change that its separation velocity
// makes to the osculating elements at the epoch (two-body, WGS-72): close to the truth for
// velocities of metres per second, which is all the ranking needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/element_set.hpp"

namespace tle::sim {

struct DeploymentSettings {
  std::string parent_line1, parent_line2;  // the real element set the objects are released from
  int objects = 60;
  long long first_norad_id = 70001;  // the objects get consecutive five-digit numbers
  double separation_min_m_s = 0.5;   // separation speed, uniform in [min, max], random direction
  double separation_max_m_s = 2.0;
  // The reference's error, 1 sigma: position along and across the track, and mean motion. With
  // these, a week after the release the reference is 0.1 to about 15 km (RMS over a day) from our
  // satellite, as true pairs are in published matches of real deployments; a mean-motion error
  // of 5e-5 rev/day already drifts 2 km a day along the track.
  double reference_position_error_km = 3.0;
  double reference_mean_motion_error_rev_day = 1e-5;
  std::uint64_t seed = 1;
  int ours = -1;  // index of our satellite in the catalogue; -1: a random place
  // The deployment's time in seconds since 1970: the parent set is moved to this epoch (same mean
  // elements) before the release. Zero: the parent's own epoch.
  double epoch_unix = 0;
};

struct DeployedObject {
  std::string norad_id, line0, line1, line2;
  double separation_m_s = 0;
};

struct Deployment {
  std::vector<DeployedObject> objects;  // catalogue order
  int ours = 0;                         // index of our satellite
  std::string reference_line1, reference_line2;
};

// Throws std::invalid_argument for settings out of range, and orbit::ElementSetError for a parent
// set that does not read.
Deployment deploy(const DeploymentSettings& settings);

// Moves a set to another epoch (seconds since 1970; the fields of line 1 and the time), keeping its
// mean elements. Throws std::invalid_argument outside 1957-2056.
void set_epoch(orbit::ElementSet& set, double unix_seconds);

// Element lines 1 and 2 for a set (catalogue number of five characters, check digits repaired).
std::pair<std::string, std::string> format_element_set(const orbit::ElementSet& set,
                                                       const std::string& designator);

}  // namespace tle::sim
