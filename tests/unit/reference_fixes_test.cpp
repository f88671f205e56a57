// GPS fixes as the ranking's reference: the CSV file an operator loads (good files, each kind of
// bad row named by its line), the stored form, and the ranking of the real 2024-205 sets against
// fixes made by an independent computation (python3-sgp4's propagation and sidereal angle, run by
// tests/oracle/gps_fix_oracle.py).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "functions/candidate_ranking.hpp"
#include "functions/reference_fixes.hpp"
#include "platform/element_set.hpp"
#include "platform/json_text.hpp"
#include "support/process.hpp"

namespace tle {
namespace {

TEST(ReferenceFixesFile, AGoodFileIsReadWithItsTimesAndPositions) {
  const std::string text =
      "time, x_km, y_km, z_km\r\n"
      "2024-11-18T03:20:00Z,1733.2419,-2854.3767,-6038.7492\r\n"
      "\n"
      "2024-11-18T03:40:00.250+00:00 , +1247.609 ,-6595.7096,1622.0303\n"
      "2024-11-18 04:00:00.000000Z,-5e3,4000.5,2.5e3";  // no line feed at the end
  const std::vector<GpsFix> fixes = parse_fixes_csv(text);
  ASSERT_EQ(fixes.size(), 3u);
  // 1731900000 is 2024-11-18T03:20:00Z; the second row lies 20 min 0.25 s later (1731901200.25),
  // which shows that the fractional seconds and the +00:00 offset are honoured.
  EXPECT_EQ(fixes[0].unix_utc, 1731900000.0);
  // The time is kept exactly as written, with the surrounding spaces trimmed.
  EXPECT_EQ(fixes[0].time_text, "2024-11-18T03:20:00Z");
  EXPECT_EQ(fixes[0].ecef_km, (std::array<double, 3>{1733.2419, -2854.3767, -6038.7492}));
  EXPECT_EQ(fixes[1].unix_utc, 1731901200.25);
  EXPECT_EQ(fixes[1].ecef_km[0], 1247.609);
  EXPECT_EQ(fixes[2].unix_utc, 1731902400.0);
  // Exponent notation is read as well: -5e3 gives -5000.0 and 2.5e3 gives 2500.0.
  EXPECT_EQ(fixes[2].ecef_km, (std::array<double, 3>{-5000.0, 4000.5, 2500.0}));

  // The stored form gives the same fixes back, numbers exact, with the source.
  std::string source;
  // The stored form is written and read back in one step, and the source path comes back through
  // the out-parameter.
  const std::vector<GpsFix> again = fixes_from_stored(fixes_to_stored(fixes, "/data/fixes.csv"), &source);
  EXPECT_EQ(source, "/data/fixes.csv");
  ASSERT_EQ(again.size(), fixes.size());
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    EXPECT_EQ(again[i].unix_utc, fixes[i].unix_utc);
    EXPECT_EQ(again[i].ecef_km, fixes[i].ecef_km);
    EXPECT_EQ(again[i].time_text, fixes[i].time_text);
  }
}

TEST(ReferenceFixesFile, EachKindOfBadRowIsRefusedNamingItsLine) {
  const std::string header = "time,x_km,y_km,z_km\n";
  const std::string good = "2024-11-18T03:20:00Z,1733.24,-2854.38,-6038.75\n";
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"", "the file is empty"},
      {header, "the file holds no fix, only the header"},
      {"t,x,y,z\n" + good, "line 1: the header must be time,x_km,y_km,z_km, not 't,x,y,z'"},
      {good, "line 1: the header must be"},
      {header + good + "2024-11-18T03:21:00Z,1733.24,-2854.38\n",
       "line 3: 3 fields where time,x_km,y_km,z_km are 4"},
      {header + "2024-11-18T03:21:00Z,1,2,3,4\n", "line 2: 5 fields"},
      {header + "18/11/2024 03:21,1733.24,-2854.38,-6038.75\n",
       "line 2: time '18/11/2024 03:21' is not an ISO 8601 time"},
      {header + "2024-11-18T03:21:00,1733.24,-2854.38,-6038.75\n",
       "line 2: time '2024-11-18T03:21:00' has no UTC offset (end it with Z or +00:00)"},
      {header + "2024-11-31T03:21:00Z,1733.24,-2854.38,-6038.75\n",
       "line 2: time '2024-11-31T03:21:00Z' is not"},
      {header + good + "2024-11-18T03:21:00Z,1733.24,abc,-6038.75\n", "line 3: y_km 'abc' is not a number"},
      {header + "2024-11-18T03:21:00Z,,1,2\n", "line 2: x_km '' is not a number"},
      {header + "2024-11-18T03:21:00Z,1733.24,-2854.38,nan\n", "line 2: z_km 'nan' is not a number"},
      {header + "2024-11-18T03:21:00Z,1733.24,-2854.38,inf\n", "line 2: z_km 'inf' is not a number"},
      {header + "2024-11-18T03:21:00Z,1733240,-2854380,-6038750\n",
       "line 2: position 6900587.485 km from the Earth's centre is not that of an orbit (6300 to 400000 km; "
       "positions are in km, not m)"},
      {header + "2024-11-18T03:21:00Z,0,0,0\n", "line 2: position 0.000 km"},
      {header + good + "\n" + good, "line 4: time 2024-11-18T03:20:00Z appears twice"},
      {header + good + "2024-11-18T03:20:00+00:00,1733.24,-2854.38,-6038.75\n",
       "line 3: time 2024-11-18T03:20:00+00:00 appears twice"},
  };
  // Each message is matched as a substring, so a case can give only the start of its message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_fixes_csv(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ReferenceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // More fixes than the ranking takes.
  std::ostringstream big;
  big << header;
  // The loop runs MAX_REFERENCE_FIXES + 1 times, one row per second from 2024-11-18T00:00:00Z, and
  // the day rolls over through s / 86400. The radius of 7000 km and the distinct times make every
  // row valid, so only the count can fail.
  for (std::size_t i = 0; i <= MAX_REFERENCE_FIXES; ++i) {
    const long long s = static_cast<long long>(i);
    char time[32];
    std::snprintf(time, sizeof time, "2024-11-%02lldT%02lld:%02lld:%02lldZ", 18 + s / 86400, s / 3600 % 24,
                  s / 60 % 60, s % 60);
    big << time << ",7000,0,0\n";
  }
  try {
    parse_fixes_csv(big.str());
    ADD_FAILURE() << "accepted";
  } catch (const ReferenceError& e) {
    EXPECT_NE(std::string(e.what()).find("line 10002: more than 10000 fixes"), std::string::npos) << e.what();
  }
}

TEST(ReferenceFixesFile, AStoredFormEditedByHandIsRefusedWithWhatToDo) {
  // Each edited form fails in its own way: text that is not JSON, an empty fixes list, a time with
  // no UTC offset, and a coordinate given as a string.
  for (const std::string& stored :
       {std::string("not json"), std::string(R"({"fixes": []})"),
        std::string(R"({"fixes": [{"time": "2024-11-18T03:20:00", "x_km": 7000, "y_km": 0, "z_km": 0}]})"),
        std::string(
            R"({"fixes": [{"time": "2024-11-18T03:20:00Z", "x_km": 7000, "y_km": "0", "z_km": 0}]})")}) {
    SCOPED_TRACE(stored);
    try {
      fixes_from_stored(stored);
      ADD_FAILURE() << "accepted";
    } catch (const ReferenceError& e) {
      // Whatever the fault, the message must tell the operator how to load the fixes again.
      EXPECT_NE(std::string(e.what()).find("load them again with tle-ctl reference --fixes FILE"),
                std::string::npos)
          << e.what();
    }
  }
}

// The published element sets of launch 2024-205 (16 objects), by NORAD ID.
std::map<std::string, std::pair<std::string, std::string>> launch_sets(const std::string& path) {
  // Trailing carriage returns and spaces are stripped and blank lines dropped, so the two lines of
  // a set end up adjacent.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  std::map<std::string, std::pair<std::string, std::string>> sets;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("1 ", 0) == 0 && lines[i + 1].rfind("2 ", 0) == 0)
      sets[lines[i].substr(2, 5)] = {lines[i], lines[i + 1]};
  }
  return sets;
}

TEST(ReferenceFixesRanking, FixesOfEachRealObjectRankThatObjectFirst) {
  const std::string tle_file = std::string(TLE_REALDATA_DIR) + "/launch_objects_sample_2024-205.tle";
  const auto sets = launch_sets(tle_file);
  ASSERT_EQ(sets.size(), 16u);
  // Three fixes within an hour, two days after the sets' epochs (2024-11-16), as a receiver
  // reports them in telemetry heard by a wide-beam station.
  const double t0 = 1731755362.0 + 2 * 86400.0;
  const auto oracle = testing::run_process(
      "/usr/bin/python3", {std::string(TLE_SOURCE_DIR) + "/tests/oracle/gps_fix_oracle.py", tle_file,
                           fmt::format("{:.3f},{:.3f},{:.3f}", t0, t0 + 1500.0, t0 + 3300.0)});
  // The oracle prints one row per object and time in the form id,time,x,y,z, with the time copied
  // as text into the CSV.
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  std::map<std::string, std::string> csv;  // per object: the fixes file, with 50 m of noise per axis
  // A fixed seed gives the same noise on every run, so the rms bounds below cannot flake.
  std::mt19937_64 rng(2024205);
  std::normal_distribution<double> noise_km(0.0, 0.05);
  std::istringstream rows(oracle.out);
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> f;
    std::istringstream fields(row);
    for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
    ASSERT_EQ(f.size(), 5u) << row;
    std::string& file = csv[f[0]];
    // The first row seen for an object starts that object's file with the header.
    if (file.empty()) file = "time,x_km,y_km,z_km\n";
    file += fmt::format("{},{:.4f},{:.4f},{:.4f}\n", f[1], std::stod(f[2]) + noise_km(rng),
                        std::stod(f[3]) + noise_km(rng), std::stod(f[4]) + noise_km(rng));
  }
  // Every object of the launch must have received rows from the oracle.
  ASSERT_EQ(csv.size(), 16u);

  std::vector<json::Value> catalogue;
  for (const auto& [id, lines] : sets) {
    catalogue.emplace_back(
        json::Object{{"NORAD_CAT_ID", id}, {"TLE_LINE1", lines.first}, {"TLE_LINE2", lines.second}});
  }
  std::vector<json::Value*> pointers;
  // The pointers are taken only after the catalogue is complete; pushing into the catalogue
  // afterwards could reallocate it and leave them dangling.
  for (auto& o : catalogue) pointers.push_back(&o);
  for (const auto& [id, file] : csv) {
    SCOPED_TRACE(id);
    const ReferenceFixes fixes(parse_fixes_csv(file));
    // All three oracle rows must survive parsing as separate samples.
    EXPECT_EQ(fixes.samples(), 3u);
    const CandidateRanking r = rank_candidates(fixes, pointers);
    // Every set in the catalogue is compared, not just a short list.
    ASSERT_EQ(r.ranked, 16u);
    // The object whose fixes were used must come first among all 16.
    EXPECT_EQ(r.order[0].norad_id, id);
    // The true pair is off by the noise (and the frame's left-out terms), the next by much more.
    EXPECT_LT(r.order[0].comparison->rms_km, 0.25);
    // The wide gap between the first and second rms shows the ranking separates the true object
    // clearly, not by a narrow margin.
    EXPECT_GT(r.order[1].comparison->rms_km, 2.0);
  }
}

}  // namespace
}  // namespace tle
