// The orbit propagator against Debian's python3-sgp4 as an oracle, over every element set we hold,
// plus the element-set reader's refusals. The oracle values are made in the test run by
// tests/oracle/sgp4_oracle.py under /usr/bin/python3 (the interpreter the Debian package serves).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/element_set.hpp"
#include "platform/sgp4.hpp"
#include "support/helpers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tle::orbit {
namespace {

struct Pair {
  std::string line1, line2, origin;
};

// Every line 1 directly followed by the line 2 of the same object, in the files of realdata.
std::vector<Pair> realdata_pairs() {
  std::vector<Pair> pairs;
  for (const char* name : {"tle_lines.txt", "tle_lines_from_docs_and_issues.txt",
                           "launch_objects_sample_2024-205.tle", "tle_lines_bad_checksum.txt"}) {
    std::ifstream in(std::string(TLE_REALDATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& a = lines[i];
      const std::string& b = lines[i + 1];
      if (a.size() >= 7 && b.size() >= 7 && a.rfind("1 ", 0) == 0 && b.rfind("2 ", 0) == 0 &&
          a.substr(2, 5) == b.substr(2, 5)) {
        pairs.push_back({a, b, std::string(name) + ":" + std::to_string(i + 1)});
      }
    }
  }
  return pairs;
}

// Edited sets that the model must refuse: the oracle is asked about them as well.
std::vector<Pair> refused_pairs() {
  return {
      // Mean motion raised to 17.8 rev/day: below the earth's surface at the epoch.
      {"1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
       "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 17.82419157413667", "decayed at epoch"},
      // A very large drag term: the orbit decays within the day.
      {"1 88888U          80275.98708465  .00073094  13844-3  66816-1 0    87",
       "2 88888  72.8435 115.9689 0086731  52.6988 110.5714 16.05824518  1058", "high drag"},
  };
}

struct OracleState {
  double minutes;
  int error;
  std::array<double, 3> r, v;
};
struct OracleSet {
  std::string status, method;
  double epoch = 0;
  std::vector<OracleState> states;
};

std::vector<double> time_table() {
  std::vector<double> t;
  for (int m = -1440; m <= 1440; m += 30) t.push_back(m);
  for (double m : {0.5, -0.25, 123.456, -987.654, 1439.999}) t.push_back(m);
  return t;
}

std::vector<OracleSet> run_oracle(const std::vector<Pair>& pairs, const std::vector<double>& times) {
  testing::TempDir dir;
  std::string input;
  for (const Pair& p : pairs) input += p.line1 + "\n" + p.line2 + "\n";
  testing::write_text(dir / "pairs.txt", input);
  const auto result =
      testing::run_process("/usr/bin/python3", {std::string(TLE_SOURCE_DIR) + "/tests/oracle/sgp4_oracle.py",
                                                testing::comma_list(times), (dir / "pairs.txt").string()});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<OracleSet> sets;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) {
    std::istringstream fields(line);
    if (line.rfind("SET ", 0) == 0) {
      std::string tag, index, epoch;
      OracleSet set;
      fields >> tag >> index >> set.status >> set.method >> epoch;
      if (epoch != "-") set.epoch = std::stod(epoch);
      sets.push_back(set);
    } else if (!sets.empty()) {
      OracleState s{};
      fields >> s.minutes >> s.error >> s.r[0] >> s.r[1] >> s.r[2] >> s.v[0] >> s.v[1] >> s.v[2];
      sets.back().states.push_back(s);
    }
  }
  EXPECT_EQ(sets.size(), pairs.size()) << result.err;
  return sets;
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(Sgp4Oracle, EveryNearEarthSetAgreesWithinOneMetreAndOneMillimetrePerSecond) {
  const std::vector<Pair> pairs = realdata_pairs();
  const std::vector<double> times = time_table();
  const std::vector<OracleSet> oracle = run_oracle(pairs, times);
  ASSERT_EQ(oracle.size(), pairs.size());

  int near_earth = 0, deep_space = 0, states = 0, refusals = 0;
  double worst_r = 0, worst_v = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    const OracleSet& o = oracle[i];
    SCOPED_TRACE(p.origin + "\n" + p.line1 + "\n" + p.line2);
    ASSERT_NE(o.status, "raises") << "the oracle could not read a set of our realdata";
    const ElementSet elements = parse_element_set(p.line1, p.line2);
    EXPECT_NEAR(elements.epoch_unix, o.epoch, 1e-3);
    if (o.method == "d") {
      ++deep_space;
      EXPECT_GE(elements.period_minutes(), 200.0);
      EXPECT_THROW(Sgp4{elements}, DeepSpaceError);
      continue;
    }
    ASSERT_EQ(o.status, "ok") << "no set of our realdata is refused at its epoch";
    ++near_earth;
    const Sgp4 model(elements);
    ASSERT_EQ(o.states.size(), times.size());
    for (const OracleState& s : o.states) {
      StateVector ours;
      const ModelFault fault = model.propagate(s.minutes, ours);
      ASSERT_EQ(static_cast<int>(fault), s.error) << "at " << s.minutes << " min";
      if (s.error != 0) {
        ++refusals;
        EXPECT_THROW(model.at(s.minutes), ModelError);
        continue;
      }
      ++states;
      const double dr = distance(ours.r_km, s.r);
      const double dv = distance(ours.v_km_s, s.v);
      worst_r = std::max(worst_r, dr);
      worst_v = std::max(worst_v, dv);
      ASSERT_LT(dr, 1e-3) << "position at " << s.minutes << " min, km";
      ASSERT_LT(dv, 1e-6) << "velocity at " << s.minutes << " min, km/s";
    }
  }
  // The data hold some 400 near-Earth sets, some 30 deep-space ones, and sets that decay or leave
  // the model's range within the day (refusals at some times): all three kinds must be exercised.
  EXPECT_GE(near_earth, 400);
  EXPECT_GE(deep_space, 20);
  EXPECT_GE(refusals, 100);
  std::cout << near_earth << " near-Earth sets, " << states << " states compared, " << refusals
            << " refused times; worst position difference " << worst_r * 1e6 << " mm, velocity "
            << worst_v * 1e9 << " um/s; " << deep_space << " deep-space sets refused\n";
}

TEST(Sgp4Oracle, SetsThatTheModelRefusesGiveAnErrorNeverAPosition) {
  const std::vector<Pair> pairs = refused_pairs();
  const std::vector<double> times = {0.0, 360.0, 720.0, 1440.0};
  const std::vector<OracleSet> oracle = run_oracle(pairs, times);
  ASSERT_EQ(oracle.size(), pairs.size());

  // Decayed at the epoch: the oracle reports error 6 at its initialisation; we refuse to build.
  ASSERT_EQ(oracle[0].status, "6");
  try {
    Sgp4 model(parse_element_set(pairs[0].line1, pairs[0].line2));
    FAIL() << "a set below the earth's surface was accepted";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.fault, ModelFault::decayed);
    EXPECT_NE(std::string(e.what()).find("orbit decayed"), std::string::npos) << e.what();
  }

  // High drag: a state at first, then refusals where the oracle refuses, with the same code.
  ASSERT_EQ(oracle[1].status, "ok");
  const Sgp4 model(parse_element_set(pairs[1].line1, pairs[1].line2));
  bool refused_later = false;
  for (const OracleState& s : oracle[1].states) {
    StateVector out{{-1, -1, -1}, {-1, -1, -1}};
    const ModelFault fault = model.propagate(s.minutes, out);
    EXPECT_EQ(static_cast<int>(fault), s.error) << s.minutes;
    if (s.error != 0) {
      refused_later = true;
      EXPECT_EQ(out.r_km[0], -1) << "a refused time must leave the output alone";
      std::array<double, 3> r{};
      EXPECT_EQ(model.position(s.minutes, r), fault);
    }
  }
  EXPECT_TRUE(refused_later) << "the high-drag set should decay within the day";
}

TEST(ElementSetReader, ReadsTheFieldsOfPublishedVariants) {
  // Blank-padded catalogue number, "+" signs, zero-padded angles (a Space-Track 3LE of 2020).
  const ElementSet a =
      parse_element_set("1  3810U 65065P   20006.60492639 +.00000068 +00000-0 +91618-4 0  9994",
                        "2  3810 089.8629 232.6200 0061954 249.6390 176.0717 13.49696110941192");
  EXPECT_EQ(a.catalogue_number, "3810");
  EXPECT_EQ(a.epoch_year, 2020);
  EXPECT_DOUBLE_EQ(a.epoch_day, 6.60492639);
  EXPECT_DOUBLE_EQ(a.ndot, 0.00000068);
  EXPECT_DOUBLE_EQ(a.bstar, 0.91618e-4);
  EXPECT_DOUBLE_EQ(a.inclination_deg, 89.8629);
  EXPECT_DOUBLE_EQ(a.eccentricity, 0.0061954);
  EXPECT_DOUBLE_EQ(a.mean_motion_rev_day, 13.49696110);
  // A positive drag exponent and a blank exponent sign.
  const ElementSet b =
      parse_element_set("1 43700U 18090A   24001.50000000 -.00000150  00000 0 -16670+0 0  9990",
                        "2 43700   0.0155 102.1234 0001234 200.0000 100.0000  1.00270000 12345");
  EXPECT_DOUBLE_EQ(b.bstar, -0.16670);
  EXPECT_DOUBLE_EQ(b.nddot, 0.0);
  EXPECT_EQ(b.epoch_year, 2024);
  EXPECT_NEAR(b.epoch_unix, 1704110400.0, 1e-6);  // 2024-01-01T12:00:00Z
  EXPECT_GT(b.period_minutes(), 1400.0);
  // Two-digit years from 57 belong to the 1900s.
  EXPECT_EQ(parse_element_set("1 00005U 58002B   57001.00000000  .00000023  00000-0  28098-4 0  4753",
                              "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667")
                .epoch_year,
            1957);
}

TEST(ElementSetReader, EpochsOfEveryYearAndBlankPaddedEccentricitiesReadAsTheOracleReadsThem) {
  // Years 1957-1969 lie before 1970 (negative epochs); an eccentricity field is a fraction with an
  // implied leading point, a blank counting as 0 (" 185966" is 0.0185966, "185966 " 0.185966).
  const std::string l1 = "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753";
  const std::string l2 = "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667";
  auto year_day = [&](const char* yyddd) { return l1.substr(0, 18) + yyddd + l1.substr(23); };
  auto with_ecc = [&](const char* field) { return l2.substr(0, 26) + field + l2.substr(33); };
  struct Case {
    const char* what;
    Pair pair;
    int year;
    double epoch_unix;  // NaN: checked against the oracle only
    double eccentricity;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"1965", {year_day("65179"), with_ecc(" 185966"), ""}, 1965, -142319380.266432, 0.0185966},
      {"first year, 1957", {year_day("57001"), l2, ""}, 1957, nan, 0.1859667},
      {"last day of 1969", {year_day("69365"), l2, ""}, 1969, nan, 0.1859667},
      {"first day of 1970", {year_day("70001"), l2, ""}, 1970, nan, 0.1859667},
      {"leap year 2000, 31 December", {year_day("00366"), l2, ""}, 2000, nan, 0.1859667},
      {"last year, 2056", {year_day("56200"), l2, ""}, 2056, nan, 0.1859667},
      {"blank at the end", {l1, with_ecc("185966 "), ""}, 2000, nan, 0.185966},
      {"blanks both ends", {l1, with_ecc(" 18596 "), ""}, 2000, nan, 0.018596},
      {"zero-padded", {l1, with_ecc("0185966"), ""}, 2000, nan, 0.0185966},
  };
  std::vector<Pair> pairs;
  for (const Case& c : cases) pairs.push_back(c.pair);
  const std::vector<double> times = {0, 360, -720};
  const std::vector<OracleSet> oracle = run_oracle(pairs, times);
  ASSERT_EQ(oracle.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.what) + "\n" + c.pair.line1 + "\n" + c.pair.line2);
    const ElementSet set = parse_element_set(c.pair.line1, c.pair.line2);
    EXPECT_EQ(set.epoch_year, c.year);
    EXPECT_DOUBLE_EQ(set.eccentricity, c.eccentricity);
    if (!std::isnan(c.epoch_unix)) {
      EXPECT_NEAR(set.epoch_unix, c.epoch_unix, 1e-3);
    }
    ASSERT_EQ(oracle[i].status, "ok");
    EXPECT_NEAR(set.epoch_unix, oracle[i].epoch, 1e-3);
    const Sgp4 model(set);
    ASSERT_EQ(oracle[i].states.size(), times.size());
    for (const OracleState& s : oracle[i].states) {
      ASSERT_EQ(s.error, 0);
      EXPECT_LT(distance(model.at(s.minutes).r_km, s.r), 1e-3) << "position at " << s.minutes << " min, km";
    }
  }
}

TEST(ElementSetReader, RefusesLinesThatAreNotAnElementSet) {
  const std::string l1 = "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753";
  const std::string l2 = "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667";
  struct Case {
    const char* what;
    std::string line1, line2, message;
  };
  const std::vector<Case> cases = {
      {"lines swapped", l2, l1, "Not element line 1"},
      {"line 2 cut short", l1, l2.substr(0, 60), "Not element line 2"},
      {"empty lines", "", "", "Not element line 1"},
      {"different objects", l1, "2 00006" + l2.substr(7), "different objects"},
      {"letters in the inclination", l1, l2.substr(0, 8) + "  34.2x8" + l2.substr(16), "inclination"},
      {"sign inside the eccentricity", l1, l2.substr(0, 26) + "-859667" + l2.substr(33), "eccentricity"},
      {"bad drag exponent", l1.substr(0, 59) + "x4" + l1.substr(61), l2, "drag term"},
      {"day zero", l1.substr(0, 20) + "000.00000000" + l1.substr(32), l2, "epoch day"},
      {"zero mean motion", l1, l2.substr(0, 52) + " 0.00000000" + l2.substr(63), "mean motion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse_element_set(c.line1, c.line2);
      ADD_FAILURE() << "accepted";
    } catch (const ElementSetError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tle::orbit
