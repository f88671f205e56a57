// The sidereal angle against published values and against Debian's python3-sgp4 (its gstime, as a
// black box, run by tests/oracle/gmst_oracle.py), and the TEME <-> Earth-fixed rotation and station
// coordinates against geometry whose answer is known without the code under test.
#include "platform/earth_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "support/helpers.hpp"
#include "support/process.hpp"

namespace tle::orbit {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

double norm(const Vec3& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Angles from the almanacs and textbooks, each with its source.
TEST(EarthFrame, SiderealAngleMatchesPublishedValues) {
  struct Case {
    const char* source;
    double unix_utc;
    double gmst_deg;
  };
  const Case cases[] = {
      // J2000.0, 2000-01-01 12:00 UT1: 18h 41m 50.54841s (the constant of the 1982 expression).
      {"J2000.0", 946728000.0, 280.46061837504},
      // Meeus, Astronomical Algorithms, example 12.a: 1987-04-10 0h UT, 13h 10m 46.3668s.
      {"Meeus 12.a", 545011200.0, (13 + 10 / 60.0 + 46.3668 / 3600.0) * 15.0},
      // Meeus, example 12.b: 1987-04-10 19:21:00 UT, 8h 34m 57.0896s.
      {"Meeus 12.b", 545080860.0, (8 + 34 / 60.0 + 57.0896 / 3600.0) * 15.0},
      // Vallado, Fundamentals of Astrodynamics, example 3-5: 1992-08-20 12:14 UT1.
      {"Vallado 3-5", 714312840.0, 152.578787810},
  };
  for (const Case& c : cases) {
    // The sources give 0.0001 s of time: 4e-7 degrees.
    EXPECT_NEAR(gmst_rad(c.unix_utc) / kDeg, c.gmst_deg, 2e-6) << c.source;
  }
}

TEST(EarthFrame, SiderealAngleAgreesWithTheOracleFrom1960To2056) {
  std::vector<double> times;
  for (double t = -315619200.0; t < 2713910400.0; t += 86400.0 * 397.123457) times.push_back(t);
  // Around the wrap of the angle through zero, and the epochs of the 2024-205 sets.
  times.push_back(946728000.0 - 280.46061837504 / 360.0 * 86164.0905);
  times.push_back(1731755362.0);
  const auto result = testing::run_process(
      "/usr/bin/python3",
      {std::string(TLE_SOURCE_DIR) + "/tests/oracle/gmst_oracle.py", testing::comma_list(times)});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream out(result.out);
  std::size_t seen = 0;
  for (double t, angle; out >> t >> angle; ++seen) {
    double diff = std::fabs(gmst_rad(t) - angle);
    diff = std::min(diff, 2 * std::numbers::pi - diff);  // both sides of the wrap are the same angle
    EXPECT_LT(diff, 1e-8) << "at " << t;
    EXPECT_GE(gmst_rad(t), 0.0);
    EXPECT_LT(gmst_rad(t), 2 * std::numbers::pi);
  }
  EXPECT_EQ(seen, times.size());
}

TEST(EarthFrame, RotationTurnsTheEquinoxWestByTheSiderealAngle) {
  // The TEME x axis points at the mean equinox; in the Earth-fixed frame it stands at longitude
  // -GMST. A sign slip in the rotation puts it at +GMST.
  for (double t : {714312840.0, 1731755362.0, 946728000.0 + 3 * 3600.0}) {
    const double theta = gmst_rad(t);
    const Vec3 x = teme_to_ecef({7000.0, 0, 0}, t);
    EXPECT_NEAR(x[0], 7000.0 * std::cos(theta), 1e-9);
    EXPECT_NEAR(x[1], -7000.0 * std::sin(theta), 1e-9);
    EXPECT_EQ(x[2], 0.0);
    // Greenwich (longitude 0) seen in TEME stands at right ascension GMST.
    const Vec3 g = ecef_to_teme(geodetic_to_ecef({0, 0, 0}), t);
    EXPECT_NEAR(std::atan2(g[1], g[0]), std::remainder(theta, 2 * std::numbers::pi), 1e-12);
    // Round trip, and the z axis untouched.
    const Vec3 r{-4123.4, 5211.9, 3011.7};
    const Vec3 back = ecef_to_teme(teme_to_ecef(r, t), t);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], r[i], 1e-9);
    EXPECT_EQ(teme_to_ecef(r, t)[2], r[2]);
  }
}

TEST(EarthFrame, PointFixedOnTheEarthHasNoEarthFixedVelocity) {
  // A station turns with the earth: its inertial velocity is omega x r (465 m/s at the equator),
  // its Earth-fixed velocity zero. Catches a missing or reversed rotation term.
  const double t = 1731755362.0;
  const Vec3 station = geodetic_to_ecef({0, 30.0, 0});
  const Vec3 r_teme = ecef_to_teme(station, t);
  const Vec3 v_teme = ecef_to_teme_velocity(station, {0, 0, 0}, t);
  EXPECT_NEAR(norm(v_teme), kEarthRotationRadS * kWgs84EquatorKm, 1e-9);
  // Eastward: along z x r.
  EXPECT_NEAR(v_teme[0], -kEarthRotationRadS * r_teme[1], 1e-12);
  EXPECT_NEAR(v_teme[1], kEarthRotationRadS * r_teme[0], 1e-12);
  const Vec3 v_back = teme_to_ecef_velocity(r_teme, v_teme, t);
  for (double c : v_back) EXPECT_NEAR(c, 0.0, 1e-12);
}

TEST(EarthFrame, StationCoordinatesAndElevation) {
  // The ellipsoid's equator and pole (WGS-84: b = a (1 - f) = 6356.752314245 km).
  const Vec3 equator = geodetic_to_ecef({0, 0, 0});
  EXPECT_NEAR(equator[0], 6378.137, 1e-9);
  EXPECT_NEAR(equator[1], 0.0, 1e-9);
  const Vec3 pole = geodetic_to_ecef({90, 0, 0});
  EXPECT_NEAR(pole[2], 6356.752314245, 1e-6);
  const Vec3 east = geodetic_to_ecef({0, 90, 1.0});
  EXPECT_NEAR(east[1], 6379.137, 1e-9);

  // Along the ellipsoid's normal (not the radius) is straight up; at 52 degrees the two differ by
  // ~0.19 degrees, which a geocentric "up" would show.
  const Geodetic site{52.0, -1.5, 0.1};
  const Vec3 s = geodetic_to_ecef(site);
  const Vec3 normal{std::cos(52.0 * kDeg) * std::cos(-1.5 * kDeg),
                    std::cos(52.0 * kDeg) * std::sin(-1.5 * kDeg), std::sin(52.0 * kDeg)};
  const Vec3 above{s[0] + 800 * normal[0], s[1] + 800 * normal[1], s[2] + 800 * normal[2]};
  EXPECT_NEAR(elevation_deg(site, above), 90.0, 1e-6);
  // Due north along the horizon plane: elevation zero; below it: negative.
  const Vec3 north{-std::sin(52.0 * kDeg) * std::cos(-1.5 * kDeg),
                   -std::sin(52.0 * kDeg) * std::sin(-1.5 * kDeg), std::cos(52.0 * kDeg)};
  const Vec3 horizon{s[0] + 1000 * north[0], s[1] + 1000 * north[1], s[2] + 1000 * north[2]};
  EXPECT_NEAR(elevation_deg(site, horizon), 0.0, 1e-9);
  const Vec3 dip{horizon[0] - 10 * normal[0], horizon[1] - 10 * normal[1], horizon[2] - 10 * normal[2]};
  EXPECT_NEAR(elevation_deg(site, dip), -std::atan(10.0 / 1000.0) / kDeg, 1e-9);

  EXPECT_NEAR(angle_between_deg({1, 0, 0}, {1, 1e-7, 0}), 1e-7 / kDeg, 1e-15);
  EXPECT_NEAR(angle_between_deg({1, 0, 0}, {-1, 0, 0}), 180.0, 1e-12);
}

}  // namespace
}  // namespace tle::orbit
