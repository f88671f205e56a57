#include "platform/earth_frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tle::orbit {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kUnixEpochJd = 2440587.5;
constexpr double kJ2000Jd = 2451545.0;

double dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Rotation about z by -theta (frame rotation by +theta): TEME -> Earth-fixed.
Vec3 rotate_z(const Vec3& v, double theta) {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  return {c * v[0] + s * v[1], -s * v[0] + c * v[1], v[2]};
}

}  // namespace

double julian_date(double unix_utc) {
  return kUnixEpochJd + unix_utc / 86400.0;
}

double gmst_rad(double unix_utc) {
  // GMST in seconds of time (IAU 1982): 67310.54841 s + (876600 h + 8640184.812866 s) T
  // + 0.093104 s T^2 - 6.2e-6 s T^3, with T in Julian centuries of UT1 from J2000.0. The
  // difference from J2000 is taken from the seconds directly, so that the large Julian date does
  // not cost precision.
  const double days = (unix_utc - (kJ2000Jd - kUnixEpochJd) * 86400.0) / 86400.0;
  const double t = days / 36525.0;
  const double seconds =
      67310.54841 + (876600.0 * 3600.0 + 8640184.812866) * t + 0.093104 * t * t - 6.2e-6 * t * t * t;
  double angle = std::fmod(seconds, 86400.0) / 86400.0 * kTwoPi;
  if (angle < 0) angle += kTwoPi;
  return angle;
}

Vec3 teme_to_ecef(const Vec3& r_teme, double unix_utc) {
  return rotate_z(r_teme, gmst_rad(unix_utc));
}

Vec3 ecef_to_teme(const Vec3& r_ecef, double unix_utc) {
  return rotate_z(r_ecef, -gmst_rad(unix_utc));
}

Vec3 teme_to_ecef_velocity(const Vec3& r_teme, const Vec3& v_teme, double unix_utc) {
  const double theta = gmst_rad(unix_utc);
  const Vec3 r = rotate_z(r_teme, theta);
  const Vec3 v = rotate_z(v_teme, theta);
  // v_fixed = R v - omega x r_fixed, omega = (0, 0, w).
  return {v[0] + kEarthRotationRadS * r[1], v[1] - kEarthRotationRadS * r[0], v[2]};
}

Vec3 ecef_to_teme_velocity(const Vec3& r_ecef, const Vec3& v_ecef, double unix_utc) {
  const Vec3 inertial_in_fixed_axes{v_ecef[0] - kEarthRotationRadS * r_ecef[1],
                                    v_ecef[1] + kEarthRotationRadS * r_ecef[0], v_ecef[2]};
  return rotate_z(inertial_in_fixed_axes, -gmst_rad(unix_utc));
}

Vec3 geodetic_to_ecef(const Geodetic& place) {
  const double lat = place.lat_deg * kDeg;
  const double lon = place.lon_deg * kDeg;
  const double e2 = kWgs84Flattening * (2.0 - kWgs84Flattening);
  const double n = kWgs84EquatorKm / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
  return {(n + place.height_km) * std::cos(lat) * std::cos(lon),
          (n + place.height_km) * std::cos(lat) * std::sin(lon),
          (n * (1.0 - e2) + place.height_km) * std::sin(lat)};
}

double elevation_deg(const Geodetic& station, const Vec3& target_ecef) {
  const Vec3 site = geodetic_to_ecef(station);
  const Vec3 d{target_ecef[0] - site[0], target_ecef[1] - site[1], target_ecef[2] - site[2]};
  const double lat = station.lat_deg * kDeg;
  const double lon = station.lon_deg * kDeg;
  const Vec3 up{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
  const double range = std::sqrt(dot(d, d));
  if (range == 0) return 90.0;
  return std::asin(std::clamp(dot(d, up) / range, -1.0, 1.0)) / kDeg;
}

double angle_between_deg(const Vec3& a, const Vec3& b) {
  const double na = std::sqrt(dot(a, a));
  const double nb = std::sqrt(dot(b, b));
  if (na == 0 || nb == 0) return 0;
  // atan2 of |a x b| and a.b keeps small angles exact (acos loses them).
  const Vec3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return std::atan2(std::sqrt(dot(c, c)), dot(a, b)) / kDeg;
}

}  // namespace tle::orbit
