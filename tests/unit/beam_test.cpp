// The beam of the simulator's ping plug-in: the reply chance off the axis, the search for real
// passes against a plain second-by-second scan, and the antenna's pointing along a held orbit.
#include "fakes/beam.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tle::sim {
namespace {

// 2024-205F (NORAD 61899), and 2024-205B, hundreds of km from it a day after these epochs.
const char* F1 = "1 61899U 24205F   24321.49817760  .00019976  00000+0  10821-2 0  9999";
const char* F2 = "2 61899  97.4724  33.5839 0013280 265.5343  94.4371 15.14569167   772";
const char* B1 = "1 61895U 24205B   24321.43309540  .00016192  00000+0  88598-3 0  9991";
const char* B2 = "2 61895  97.4744  33.5191 0013686 259.8520 100.1168 15.14253193   767";
constexpr double kDayAfter = 1731835562.0;

orbit::Sgp4 model(const char* l1, const char* l2) {
  return orbit::Sgp4(orbit::parse_element_set(l1, l2));
}

TEST(Beam, ReplyChanceFallsToHalfAtTheHalfAngleAndStopsBeyond) {
  struct Case {
    double off, half, p0, expected;
  };
  const Case cases[] = {
      {0.0, 1.6, 0.9, 0.9},                                       // on the axis
      {1.6, 1.6, 0.9, 0.9 * std::pow(10.0, -0.3)},                // -3 dB at the half-angle
      {0.8, 1.6, 1.0, std::pow(10.0, -0.075)},                    // -0.75 dB halfway
      {1.6000001, 1.6, 0.9, 0.0},                                 // outside the beam
      {20.0, 30.0, 0.5, 0.5 * std::pow(10.0, -0.3 * 4.0 / 9.0)},  // a UHF antenna's wide beam
      {0.0, 0.0, 0.9, 0.0},                                       // no beam
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(beam_reply_probability(c.off, c.half, c.p0), c.expected, 1e-12) << c.off << " of " << c.half;
  }
}

TEST(Beam, PassSearchMatchesASecondBySecondScan) {
  const orbit::Sgp4 f = model(F1, F2);
  for (const orbit::Geodetic& station :
       {orbit::Geodetic{78.23, 15.41, 0.45}, orbit::Geodetic{40.65, 16.70, 0.54},
        orbit::Geodetic{-46.53, 168.38, 0}}) {
    SCOPED_TRACE(station.lat_deg);
    const double from = kDayAfter;
    const double to = from + 86400.0;
    // The scan: every second, elevation at least 10 degrees.
    std::vector<SkyPass> scanned;
    bool in = false;
    for (double t = from; t <= to + 3600; t += 1.0) {
      std::array<double, 3> r{};
      ASSERT_EQ(f.position(f.minutes_since_epoch(t), r), orbit::ModelFault::none);
      const double e = orbit::elevation_deg(station, orbit::teme_to_ecef(r, t));
      if (e >= 10 && !in) {
        if (t > to) break;
        scanned.push_back({t, t});
        in = true;
      } else if (e >= 10) {
        scanned.back().los_unix = t;
      } else {
        in = false;
      }
    }
    const std::vector<SkyPass> found = find_sky_passes(f, station, from, to, 10.0);
    ASSERT_EQ(found.size(), scanned.size());
    ASSERT_GE(found.size(), 3u);  // even at 40 degrees a sun-synchronous orbit passes a few times a day
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i].aos_unix, scanned[i].aos_unix, 1.0) << i;
      EXPECT_NEAR(found[i].los_unix, scanned[i].los_unix, 1.0) << i;
    }
  }
}

TEST(Beam, AntennaFollowsTheHeldOrbit) {
  const orbit::Sgp4 f = model(F1, F2);
  const orbit::Sgp4 b = model(B1, B2);
  const GroundStation matera{"LS-MATERA-2", {40.65, 16.70, 0.54}, 1.6};
  const std::vector<SkyPass> passes = find_sky_passes(f, matera.place, kDayAfter, kDayAfter + 86400, 10.0);
  ASSERT_FALSE(passes.empty());
  const SkyPass& p = passes.front();
  for (double t = p.aos_unix + 1; t < p.los_unix; t += 60) {
    // Pointed along our own orbit: on the axis, above the minimum elevation, at a slant range of
    // a ~510 km orbit.
    const auto own = point_antenna(matera, f, f, t);
    ASSERT_TRUE(own);
    EXPECT_NEAR(own->off_axis_deg, 0.0, 1e-9);
    EXPECT_GE(own->satellite_elevation_deg, 10.0 - 1e-6);
    EXPECT_GT(own->satellite_range_km, 490.0);
    EXPECT_LT(own->satellite_range_km, 1800.0);
    // Pointed along a far object's orbit during our pass: far outside a dish's beam. The angle
    // between the two directions is at least the separation seen from the longest range.
    const auto far = point_antenna(matera, b, f, t);
    ASSERT_TRUE(far);
    std::array<double, 3> rf{}, rb{};
    ASSERT_EQ(f.position(f.minutes_since_epoch(t), rf), orbit::ModelFault::none);
    ASSERT_EQ(b.position(b.minutes_since_epoch(t), rb), orbit::ModelFault::none);
    const double separation =
        std::sqrt(std::pow(rf[0] - rb[0], 2) + std::pow(rf[1] - rb[1], 2) + std::pow(rf[2] - rb[2], 2));
    EXPECT_GT(separation, 200.0);
    EXPECT_GT(far->off_axis_deg, 1.6);
    EXPECT_LE(far->off_axis_deg, 180.0);
  }
}

}  // namespace
}  // namespace tle::sim
