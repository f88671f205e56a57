// A two-line element set read into numbers: the mean elements at the epoch, in the units of the
// lines (degrees, revolutions per day), and the epoch as a point in time. No checksum test: that
// rule belongs to whoever hands the lines over.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tle::orbit {

// Lines that are not an element set (wrong line numbers, too short, a field that is not a number,
// two lines of different objects).
struct ElementSetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ElementSet {
  std::string catalogue_number;  // columns 3-7 as written, blanks removed
  int epoch_year = 0;            // four digits (two-digit years 57-99 are 1957-1999, 00-56 2000-2056)
  double epoch_day = 0;          // day of the year with its fraction, 1.0 = 1 January 0h UTC
  double epoch_unix = 0;         // the epoch in seconds since 1970-01-01T00:00:00Z
  double ndot = 0;               // first derivative of the mean motion / 2, rev/day^2
  double nddot = 0;              // second derivative / 6, rev/day^3
  double bstar = 0;              // drag term, 1/earth radii
  double inclination_deg = 0;
  double raan_deg = 0;  // right ascension of the ascending node
  double eccentricity = 0;
  double arg_perigee_deg = 0;
  double mean_anomaly_deg = 0;
  double mean_motion_rev_day = 0;

  // Orbital period from the mean motion of the lines, in minutes.
  double period_minutes() const;
};

// Reads lines 1 and 2 (at least 68 characters each; trailing CR or blanks beyond column 69 are
// ignored). Accepts the published variants: catalogue numbers padded with blanks, explicit "+"
// signs, zero-padded angles, a blank exponent sign in the drag term.
ElementSet parse_element_set(std::string_view line1, std::string_view line2);

}  // namespace tle::orbit
