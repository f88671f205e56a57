// The earth's rotation for the orbit model's frame: the sidereal angle, and the rotation between
// TEME (the frame of SGP4's states) and the Earth-fixed frame, plus geodetic station coordinates.
//
// The sidereal angle is the Greenwich mean sidereal time of the IAU 1982 model (Aoki et al. 1982,
// as in the Astronomical Almanac), the angle that TEME is defined with: the rotation about the z
// axis by that angle takes TEME to the pseudo-Earth-fixed frame. Left out, and small for pointing
// an antenna or comparing orbits:
//   - polar motion (the pole wanders by up to ~0.5 arc seconds, ~15 m at the earth's surface): the
//     Earth-fixed frame here is the pseudo-Earth-fixed one;
//   - UT1 - UTC (kept under 0.9 s by leap seconds): times are taken as UT1, an error of at most
//     ~0.4 km along the equator at the surface, ~0.0037 degrees of the angle.
#pragma once

#include <array>

namespace tle::orbit {

using Vec3 = std::array<double, 3>;  // km (positions) or km/s (velocities)

// The earth's rotation rate relative to the mean equinox, rad/s (the value paired with the 1982
// sidereal angle).
inline constexpr double kEarthRotationRadS = 7.292115146706979e-5;

// WGS-84, for station coordinates (the orbits keep the WGS-72 constants of their model).
inline constexpr double kWgs84EquatorKm = 6378.137;
inline constexpr double kWgs84Flattening = 1.0 / 298.257223563;

// Julian date of a point in time given in seconds since 1970 (UTC, taken as UT1).
double julian_date(double unix_utc);

// Greenwich mean sidereal angle in radians, in [0, 2 pi).
double gmst_rad(double unix_utc);

// Position rotations between TEME and Earth-fixed (km in, km out).
Vec3 teme_to_ecef(const Vec3& r_teme, double unix_utc);
Vec3 ecef_to_teme(const Vec3& r_ecef, double unix_utc);

// Velocity rotations: the Earth-fixed velocity is the one seen by an observer turning with the
// earth, so each carries the rotation term (omega x r) besides the rotation of the vector.
Vec3 teme_to_ecef_velocity(const Vec3& r_teme, const Vec3& v_teme, double unix_utc);
Vec3 ecef_to_teme_velocity(const Vec3& r_ecef, const Vec3& v_ecef, double unix_utc);

// A place on the WGS-84 ellipsoid: latitude and longitude in degrees (east positive), height above
// the ellipsoid in km.
struct Geodetic {
  double lat_deg = 0;
  double lon_deg = 0;
  double height_km = 0;
};

Vec3 geodetic_to_ecef(const Geodetic& place);

// Elevation of an Earth-fixed point above the station's horizon (the plane normal to the
// ellipsoid's normal at the station), in degrees.
double elevation_deg(const Geodetic& station, const Vec3& target_ecef);

// Angle between two vectors, in degrees (0 when either is zero).
double angle_between_deg(const Vec3& a, const Vec3& b);

}  // namespace tle::orbit
