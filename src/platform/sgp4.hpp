// The SGP4 orbit model for near-Earth element sets (period under 225 minutes), after the published
// equations of Spacetrack Report No. 3 with the later published revisions of its constants and
// conventions: WGS-72 constants, as the element sets assume; positions and velocities in the TEME
// frame of the element set. The deep-space branch (SDP4) is not built: such sets are refused.
#pragma once

#include <array>
#include <stdexcept>
#include <string>

#include "platform/element_set.hpp"

namespace tle::orbit {

// Why the model gives no state at a time, numbered with the codes of the published model (the
// oracle test compares them). Code 3, the perturbed eccentricity out of range, arises only in the
// deep-space branch, which is not built (such sets are refused whole with DeepSpaceError), so it
// has no member here.
enum class ModelFault {
  none = 0,
  eccentricity = 1,       // mean eccentricity out of range (>= 1, or < -0.001)
  mean_motion = 2,        // mean motion not above zero
  semi_latus_rectum = 4,  // semi-latus rectum below zero
  decayed = 6,            // the orbit has decayed (radius below one earth radius)
};

const char* describe(ModelFault fault);

// The model refused the element set or a time.
struct ModelError : std::runtime_error {
  ModelError(ModelFault f, const std::string& what) : std::runtime_error(what), fault(f) {}
  ModelFault fault;
};

// An element set of the deep-space kind (period of 225 minutes or more), which this model leaves out.
struct DeepSpaceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StateVector {
  std::array<double, 3> r_km{};    // TEME position
  std::array<double, 3> v_km_s{};  // TEME velocity
};

class Sgp4 {
 public:
  // Fails with DeepSpaceError for a period of 225 minutes or more, with ModelError when the model
  // refuses the set at its epoch.
  explicit Sgp4(const ElementSet& elements);

  // State at `minutes` after the epoch (negative: before). Fails with ModelError.
  StateVector at(double minutes) const;
  // The same without an exception: the fault, and `out` filled only when it is `none`.
  ModelFault propagate(double minutes, StateVector& out) const;
  // Position only (km, TEME), for bulk comparisons.
  ModelFault position(double minutes, std::array<double, 3>& r_km) const;

  const ElementSet& elements() const { return elements_; }
  // Minutes from the epoch to a point in time given in seconds since 1970.
  double minutes_since_epoch(double unix_seconds) const {
    return (unix_seconds - elements_.epoch_unix) / 60.0;
  }

  // WGS-72, as the element sets assume.
  static constexpr double kEarthRadiusKm = 6378.135;
  static constexpr double kMu = 398600.8;  // km^3/s^2

 private:
  template <bool kWithVelocity>
  ModelFault run(double t, std::array<double, 3>& r, std::array<double, 3>* v) const;

  ElementSet elements_;
  // Mean elements in radians and radians per minute (mean motion recovered from the Kozai form).
  double ecco_, inclo_, nodeo_, argpo_, mo_, no_, bstar_;
  double ao_;  // semi-major axis from no_, in earth radii
  bool isimp_ = false;
  double aycof_, con41_, cc1_, cc4_, cc5_, d2_, d3_, d4_, delmo_, eta_, argpdot_, omgcof_, sinmao_, t2cof_,
      t3cof_, t4cof_, t5cof_, x1mth2_, x7thm1_, mdot_, nodedot_, xlcof_, xmcof_, nodecf_;
  double cosio_, sinio_;
};

}  // namespace tle::orbit
