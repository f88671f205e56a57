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

// Which drag term the operator's reference set carries.
enum class ReferenceDrag {
  ours,    // our object's own (the original model, where every object has the parent's)
  parent,  // the parent's: a set made before separation, from the stack's orbit
  zero,    // none, as pre-launch sets often have
};

// The defaults are the honest model (launch_model("honest")): see launch_model for each choice and
// its source.
struct DeploymentSettings {
  std::string parent_line1, parent_line2;  // the real element set the objects are released from
  int objects = 60;
  long long first_norad_id = 70001;  // the objects get consecutive five-digit numbers
  double separation_min_m_s = 0.25;  // separation speed, uniform in [min, max], random direction
  double separation_max_m_s = 0.9;
  // Each object's drag term (B*, 1/earth radii), uniform in [min, max]; both 0: the parent's.
  double bstar_min = 6.3853e-4;
  double bstar_max = 1.1226e-3;
  ReferenceDrag reference_drag = ReferenceDrag::parent;
  // The reference's error, 1 sigma: along the track and across it at the reference epoch, and in
  // mean motion. With a fit arc, the along-track error also holds the drift of the mean-motion
  // error over half the arc (an orbit fit is best in the middle of its data, here the arc that
  // ends at the epoch), so that the two are correlated as a fit's are.
  double reference_position_error_km = 2.0;     // along-track
  double reference_cross_track_error_km = 1.0;  // across the track (inclination)
  double reference_mean_motion_error_rev_day = 1e-4;
  double reference_fit_arc_days = 1.0;  // 0: errors uncorrelated
  // The error of the catalogue's own published sets (1 sigma): a public element set of a LEO
  // object is good to about a kilometre or two at its epoch, and its along-track error grows by
  // 0.5-2 km per day of age, the radial and cross-track ones an order of magnitude less (see the
  // README's launch models for the source). Each object's catalogue set is off by `along` km along
  // the track at `catalogue_best_unix` (the epoch of the newest set, which is where a fit is best),
  // by a mean-motion error whose along-track drift is `catalogue_drift_km_day` per day from then,
  // and by `radial`/`cross` km (eccentricity vector, inclination and node). All 0: the catalogue's
  // sets are the objects' own orbits (the original model).
  double catalogue_along_km = 1.0;
  double catalogue_drift_km_day = 1.0;
  double catalogue_radial_km = 0.1;
  double catalogue_cross_km = 0.1;
  // When the catalogue's sets are best (seconds since 1970); 0: at the deployment's epoch.
  double catalogue_best_unix = 0;
  std::uint64_t seed = 1;
  int ours = -1;  // index of our satellite in the catalogue; -1: a random place
  // The deployment's time in seconds since 1970: the parent set is moved to this epoch (same mean
  // elements) before the release. Zero: the parent's own epoch.
  double epoch_unix = 0;
};

// A named launch model: the deployment's settings (without the parent set) and the days after the
// release on which the campaign starts (uniform in [min, max]).
struct LaunchModel {
  std::string name;
  DeploymentSettings settings;
  double start_min_days = 2, start_max_days = 7;
};

// "honest" (the default), "honest-drag0" (the reference without drag term), "original" (the first
// model: every object with the parent's drag, 0.5-2 m/s, 3 km and 1e-5 rev/day uncorrelated, the
// campaign a week after the release). Throws std::invalid_argument for another name.
LaunchModel launch_model(const std::string& name);
// The names launch_model knows, in the order of the benchmark's table.
const std::vector<std::string>& launch_model_names();

struct DeployedObject {
  // line1/line2: the object's own orbit (the truth); catalogue_line1/2: the set the catalogue
  // publishes for it, with the catalogue's error (the same lines when that error is 0).
  std::string norad_id, line0, line1, line2, catalogue_line1, catalogue_line2;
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
