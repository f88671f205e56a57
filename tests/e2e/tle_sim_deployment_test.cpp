// Simulated rideshare deployments: the generated element sets put every object at the release point
// with its own separation velocity, the reference set is ours with the stated error, and tle-sim
// turns a `deployment` scenario into a catalogue and a reference set that ranks ours first.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "functions/candidate_ranking.hpp"
#include "functions/tle_utils.hpp"
#include "platform/element_set.hpp"
#include "platform/json_text.hpp"
#include "platform/sgp4.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

constexpr const char* kParent1 = "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998";
constexpr const char* kParent2 = "2 61894  97.4762  33.5210 0013621 263.1688  96.7994 15.14469749   796";

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

sim::DeploymentSettings settings(std::uint64_t seed) {
  sim::DeploymentSettings s;
  s.parent_line1 = kParent1;
  s.parent_line2 = kParent2;
  s.objects = 40;
  s.seed = seed;
  return s;
}

TEST(Deployment, EveryObjectLeavesTheReleasePointWithItsOwnSeparationVelocity) {
  const sim::Deployment d = sim::deploy(settings(11));
  ASSERT_EQ(d.objects.size(), 40u);
  const orbit::Sgp4 parent(orbit::parse_element_set(kParent1, kParent2));
  const orbit::StateVector p = parent.at(0.0);
  for (std::size_t k = 0; k < d.objects.size(); ++k) {
    const sim::DeployedObject& o = d.objects[k];
    SCOPED_TRACE(o.line1 + "\n" + o.line2);
    EXPECT_EQ(o.norad_id, std::to_string(70001 + k));
    ASSERT_EQ(o.line1.size(), 69u);
    ASSERT_EQ(o.line2.size(), 69u);
    EXPECT_EQ(o.line1[68] - '0', calculate_tle_checksum(o.line1));
    EXPECT_EQ(o.line2[68] - '0', calculate_tle_checksum(o.line2));
    EXPECT_EQ(o.line1.substr(9, 5), "24205");
    const orbit::Sgp4 model(orbit::parse_element_set(o.line1, o.line2));
    const orbit::StateVector s = model.at(0.0);
    EXPECT_LT(distance(s.r_km, p.r_km), 0.2) << "km from the release point at the epoch";
    EXPECT_NEAR(distance(s.v_km_s, p.v_km_s) * 1000.0, o.separation_m_s, 0.05) << "m/s";
    EXPECT_GE(o.separation_m_s, 0.25);  // the honest model's range
    EXPECT_LE(o.separation_m_s, 0.9);
    // A day later they have left the parent (radial and cross-track separations only oscillate: a
    // km or so; along-track ones drift hundreds of km a day).
    EXPECT_GT(distance(model.at(1440.0).r_km, parent.at(1440.0).r_km), 0.5);
  }
}

TEST(Deployment, TheReferenceIsOursWithAFewKilometresOfErrorAndTheSameSeedGivesTheSameLaunch) {
  sim::DeploymentSettings s = settings(5);
  s.ours = 17;
  const sim::Deployment d = sim::deploy(s);
  EXPECT_EQ(d.ours, 17);
  EXPECT_EQ(d.reference_line1.substr(2, 5), "70018");
  const orbit::Sgp4 ours(orbit::parse_element_set(d.objects[17].line1, d.objects[17].line2));
  const orbit::Sgp4 reference(orbit::parse_element_set(d.reference_line1, d.reference_line2));
  const double at_epoch = distance(ours.at(0.0).r_km, reference.at(0.0).r_km);
  EXPECT_GT(at_epoch, 0.01);
  EXPECT_LT(at_epoch, 20.0);  // 3 km per axis, 1 sigma

  const sim::Deployment again = sim::deploy(s);
  EXPECT_EQ(again.objects[3].line2, d.objects[3].line2);
  EXPECT_EQ(again.reference_line2, d.reference_line2);
  EXPECT_NE(sim::deploy(settings(6)).objects[3].line2, d.objects[3].line2);

  for (const auto& bad : {[] {
                            auto b = settings(1);
                            b.objects = 0;
                            return b;
                          }(),
                          [] {
                            auto b = settings(1);
                            b.separation_min_m_s = 3;
                            return b;
                          }(),
                          [] {
                            auto b = settings(1);
                            b.ours = 40;
                            return b;
                          }(),
                          [] {
                            auto b = settings(1);
                            b.first_norad_id = 99990;
                            return b;
                          }()}) {
    EXPECT_THROW(sim::deploy(bad), std::invalid_argument);
  }
}

// The catalogue's published sets carry the catalogue's error: about 1 km along the track where
// they are best, growing by about 1 km per day away from there, 0.1 km radially and across; the
// objects' own orbits and the reference are those of the same seed without that error.
TEST(Deployment, CatalogueSetsCarryTheCatalogueErrorAndLeaveTheTruthAlone) {
  sim::DeploymentSettings s = settings(21);
  s.objects = 200;
  const orbit::ElementSet parent = orbit::parse_element_set(kParent1, kParent2);
  s.catalogue_best_unix = parent.epoch_unix + 4 * 86400.0;
  const sim::Deployment d = sim::deploy(s);
  sim::DeploymentSettings exact = s;
  exact.catalogue_along_km = exact.catalogue_drift_km_day = exact.catalogue_radial_km =
      exact.catalogue_cross_km = 0;
  const sim::Deployment e = sim::deploy(exact);
  EXPECT_EQ(e.reference_line1, d.reference_line1);
  EXPECT_EQ(e.reference_line2, d.reference_line2);
  // RMS of the along-track, radial and cross-track errors over the objects, at a time.
  const auto errors = [&d](double unix_utc) {
    double along = 0, radial = 0, cross = 0;
    for (const sim::DeployedObject& o : d.objects) {
      const orbit::Sgp4 truth(orbit::parse_element_set(o.line1, o.line2));
      const orbit::Sgp4 published(orbit::parse_element_set(o.catalogue_line1, o.catalogue_line2));
      const orbit::StateVector t = truth.at(truth.minutes_since_epoch(unix_utc));
      const std::array<double, 3> p = published.at(published.minutes_since_epoch(unix_utc)).r_km;
      const double r = std::hypot(t.r_km[0], t.r_km[1], t.r_km[2]);
      std::array<double, 3> h{t.r_km[1] * t.v_km_s[2] - t.r_km[2] * t.v_km_s[1],
                              t.r_km[2] * t.v_km_s[0] - t.r_km[0] * t.v_km_s[2],
                              t.r_km[0] * t.v_km_s[1] - t.r_km[1] * t.v_km_s[0]};
      const double hn = std::hypot(h[0], h[1], h[2]);
      for (double& c : h) c /= hn;
      const std::array<double, 3> d3{p[0] - t.r_km[0], p[1] - t.r_km[1], p[2] - t.r_km[2]};
      const double dr = (d3[0] * t.r_km[0] + d3[1] * t.r_km[1] + d3[2] * t.r_km[2]) / r;
      const double dc = d3[0] * h[0] + d3[1] * h[1] + d3[2] * h[2];
      const double all = d3[0] * d3[0] + d3[1] * d3[1] + d3[2] * d3[2];
      radial += dr * dr;
      cross += dc * dc;
      along += all - dr * dr - dc * dc;
    }
    const double n = static_cast<double>(d.objects.size());
    return std::array<double, 3>{std::sqrt(along / n), std::sqrt(radial / n), std::sqrt(cross / n)};
  };
  const std::array<double, 3> at_best = errors(s.catalogue_best_unix);
  EXPECT_NEAR(at_best[0], 1.0, 0.25) << "km along the track where the sets are best";
  EXPECT_NEAR(at_best[1], 0.1, 0.05) << "km radially";
  EXPECT_NEAR(at_best[2], 0.1, 0.05) << "km across";
  const std::array<double, 3> earlier = errors(s.catalogue_best_unix - 3 * 86400.0);
  EXPECT_NEAR(earlier[0], std::sqrt(1.0 + 9.0), 0.8) << "km along the track three days before";
  for (std::size_t k = 0; k < d.objects.size(); ++k) {
    EXPECT_EQ(e.objects[k].line1, d.objects[k].line1);
    EXPECT_EQ(e.objects[k].line2, d.objects[k].line2);
    EXPECT_NE(d.objects[k].catalogue_line2, d.objects[k].line2);
    EXPECT_EQ(e.objects[k].catalogue_line2, e.objects[k].line2);
    EXPECT_EQ(d.objects[k].catalogue_line1[68] - '0', calculate_tle_checksum(d.objects[k].catalogue_line1));
    EXPECT_EQ(d.objects[k].catalogue_line2[68] - '0', calculate_tle_checksum(d.objects[k].catalogue_line2));
  }
}

TEST(Deployment, PieceCodesGoOnWithThreeLettersPastZZAsTheCatalogueWritesThem) {
  // 24 one-letter codes (no I, no O), 576 of two letters, then AAA: a launch of more than 600
  // objects needs the third letter.
  sim::DeploymentSettings s = settings(3);
  s.objects = 650;
  const sim::Deployment d = sim::deploy(s);
  const std::regex code("0 OBJECT ([A-HJ-NP-Z]{1,3})");
  std::set<std::string> seen;
  for (const sim::DeployedObject& o : d.objects) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.line0, m, code)) << o.line0;
    EXPECT_TRUE(seen.insert(m[1]).second) << "repeated " << m[1];
    EXPECT_EQ(o.line1.substr(9, 8), fmt::format("{:<8}", "24205" + m[1].str())) << o.line1;
  }
  EXPECT_EQ(d.objects[23].line0, "0 OBJECT Z");
  EXPECT_EQ(d.objects[24].line0, "0 OBJECT AA");
  EXPECT_EQ(d.objects[599].line0, "0 OBJECT ZZ");
  EXPECT_EQ(d.objects[600].line0, "0 OBJECT AAA");
  EXPECT_EQ(d.objects[649].line0, "0 OBJECT ACB");
}

// Element lines of the 15 payloads of launch 2024-205 (the rocket body, R, left out), as published.
std::vector<std::pair<std::string, std::string>> real_payloads() {
  std::ifstream in(std::string(TLE_REALDATA_DIR) + "/launch_objects_sample_2024-205.tle");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  std::vector<std::pair<std::string, std::string>> sets;
  for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
    if (lines[i] != "2024-205R") sets.emplace_back(lines[i + 1], lines[i + 2]);
  }
  return sets;
}

// The median over the objects of the RMS distance to the nearest other object, over 6 h centred on
// `centre` (the ranking's own comparison).
double median_nearest_other_km(const std::vector<std::pair<std::string, std::string>>& sets, double centre) {
  std::vector<double> nearest;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const ReferenceOrbit reference(ReferenceSettings{sets[i].first, sets[i].second, 6.0}, centre);
    double best = INFINITY;
    for (std::size_t j = 0; j < sets.size(); ++j) {
      if (j == i) continue;
      best = std::min(
          best,
          reference.compare(orbit::Sgp4(orbit::parse_element_set(sets[j].first, sets[j].second))).rms_km);
    }
    nearest.push_back(best);
  }
  std::sort(nearest.begin(), nearest.end());
  return nearest[nearest.size() / 2];
}

TEST(Deployment, SpreadsOfTheHonestModelAreThoseOfTheRealLaunch) {
  const auto real = real_payloads();
  ASSERT_EQ(real.size(), 15u);
  // Drag: the model's objects carry B* within the real payloads' range and spread over most of it.
  double real_min = INFINITY, real_max = 0, centre = 0;
  for (const auto& [l1, l2] : real) {
    const orbit::ElementSet e = orbit::parse_element_set(l1, l2);
    real_min = std::min(real_min, e.bstar);
    real_max = std::max(real_max, e.bstar);
    centre += e.epoch_unix / static_cast<double>(real.size());
  }
  EXPECT_NEAR(real_max / real_min, 1.76, 0.01);
  sim::DeploymentSettings honest = sim::launch_model("honest").settings;
  honest.parent_line1 = kParent1;
  honest.parent_line2 = kParent2;
  {
    const sim::Deployment d = sim::deploy(honest);
    double lo = INFINITY, hi = 0;
    for (const auto& o : d.objects) {
      const double b = orbit::parse_element_set(o.line1, o.line2).bstar;
      lo = std::min(lo, b);
      hi = std::max(hi, b);
    }
    EXPECT_GE(lo, real_min * (1 - 1e-4));  // as the lines round it
    EXPECT_LE(hi, real_max * (1 + 1e-4));
    EXPECT_GT(hi / lo, 1.6);
    // The reference carries the parent's drag term; the variant none.
    EXPECT_EQ(orbit::parse_element_set(d.reference_line1, d.reference_line2).bstar,
              orbit::parse_element_set(kParent1, kParent2).bstar);
    sim::DeploymentSettings drag0 = honest;
    drag0.reference_drag = sim::launch_model("honest-drag0").settings.reference_drag;
    const sim::Deployment d0 = sim::deploy(drag0);
    EXPECT_EQ(orbit::parse_element_set(d0.reference_line1, d0.reference_line2).bstar, 0.0);
  }

  // Separation: how far apart the objects are at the age of the published sets. The launch was on
  // 2024-11-11 (SATCAT), the sets' epochs are 2024-11-16 about 11 h: taken as 5.2 days after the
  // release (the release's time of day is not published here: +-0.5 day).
  const double real_km = median_nearest_other_km(real, centre);
  const auto model_km = [&](sim::DeploymentSettings settings) {
    settings.parent_line1 = kParent1;
    settings.parent_line2 = kParent2;
    settings.objects = 15;
    std::vector<double> medians;
    for (std::uint64_t seed = 1; seed <= 25; ++seed) {
      settings.seed = seed;
      const sim::Deployment d = sim::deploy(settings);
      std::vector<std::pair<std::string, std::string>> sets;
      for (const auto& o : d.objects) sets.emplace_back(o.line1, o.line2);
      medians.push_back(median_nearest_other_km(
          sets, orbit::parse_element_set(kParent1, kParent2).epoch_unix + 5.2 * 86400.0));
    }
    std::sort(medians.begin(), medians.end());
    return medians[medians.size() / 2];
  };
  const double honest_km = model_km(honest);
  const double original_km = model_km(sim::launch_model("original").settings);
  std::printf(
      "median distance to the nearest other object, 5.2 days after the release: real launch %.1f km, "
      "honest model %.1f km, original model %.1f km\n",
      real_km, honest_km, original_km);
  EXPECT_GT(honest_km / real_km, 0.5);
  EXPECT_LT(honest_km / real_km, 2.0);
  EXPECT_LT(std::fabs(std::log(honest_km / real_km)), std::fabs(std::log(original_km / real_km)));
}

TEST(TleSimDeployment, ScenarioWritesTheCatalogueAndPrintsAReferenceThatRanksOursFirst) {
  testing::TempDir dir;
  const std::string catalogue = (dir / "all_objects.json").string();
  const auto r = testing::run_process(
      TLE_SIM_EXE, {"--scenario", std::string(TLE_SOURCE_DIR) + "/tools/tle-sim/scenarios/deployment.json",
                    "--write-catalogue", catalogue});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  json::Value objects = json::parse(testing::slurp(catalogue));
  ASSERT_EQ(objects.as_array().size(), 60u);
  EXPECT_EQ(objects.as_array()[0].find("NORAD_CAT_ID")->as_string(), "70001");

  // The reference lines as printed.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"((1 7\d{4}U .{60})\s+\S*\s*\S*\s*(2 7\d{4} .{61}))")))
      << r.out;
  const std::string line1 = m[1].str();
  const std::string line2 = m[2].str();
  EXPECT_EQ(line1[68] - '0', calculate_tle_checksum(line1));

  std::vector<json::Value*> pointers;
  for (json::Value& o : objects.as_array()) pointers.push_back(&o);
  // The scenario's launch took place a week before the simulator started.
  const double a_week_later = orbit::parse_element_set(line1, line2).epoch_unix + 7 * 86400.0;
  const CandidateRanking ranking =
      rank_candidates(ReferenceOrbit(ReferenceSettings{line1, line2, 24.0}, a_week_later), pointers);
  EXPECT_EQ(ranking.ranked, 60u);
  EXPECT_EQ(ranking.order[0].norad_id, line1.substr(2, 5)) << "the reference names our satellite";
  EXPECT_LT(ranking.order[0].comparison->rms_km, 20.0);
  EXPECT_GT(ranking.order[1].comparison->rms_km, 2 * ranking.order[0].comparison->rms_km);
}

TEST(TleSimDeployment, BrokenDeploymentsAreRefusedNamingTheFault) {
  const std::string parent = std::string(R"("parent_tle": [")") + kParent1 + R"(", ")" + kParent2 + R"("])";
  struct Case {
    std::string deployment, message;
  };
  const std::vector<Case> cases = {
      {R"({"objects": 3})", "deployment: parent_tle must be an array of the two element lines"},
      {R"({"parent_tle": ["1 x", "2 y"]})", "deployment: Not element line 1"},
      {"{" + parent + R"(, "objects": 0})", "deployment.objects: must be a whole number from 1 to 500"},
      {"{" + parent + R"(, "separation_m_s": [2, 1]})", "separation speeds must satisfy"},
      {"{" + parent + R"(, "objects": 3, "ours": 3})", "ours must be an index of the objects"},
      {"{" + parent + R"(, "colour": "red"})", "deployment.colour: unknown member"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deployment);
    testing::write_text(dir / "s.json", R"({"deployment": )" + c.deployment + "}");
    const auto r = testing::run_process(TLE_SIM_EXE, {"--scenario", (dir / "s.json").string(),
                                                      "--write-catalogue", (dir / "c.json").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  testing::write_text(dir / "s.json", R"({"candidates": [], "deployment": {)" + parent + "}}");
  const auto both = testing::run_process(
      TLE_SIM_EXE, {"--scenario", (dir / "s.json").string(), "--write-catalogue", (dir / "c.json").string()});
  EXPECT_NE(both.err.find("give candidates or deployment, not both"), std::string::npos) << both.err;
}

}  // namespace
}  // namespace tle
