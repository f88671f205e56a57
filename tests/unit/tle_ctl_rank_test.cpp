// The console's view of the reference orbit against a real redis-server and real catalogue files:
// `tle-ctl rank` from the configured reference or a file, the RMS column of `report` (table, CSV,
// HTML) only when a reference is configured, and the checked `config set` of the optional fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ctl_commands.hpp"
#include "functions/reference_fixes.hpp"
#include "functions/tle_utils.hpp"
#include "platform/earth_frame.hpp"
#include "platform/element_set.hpp"
#include "platform/sgp4.hpp"
#include "platform/timestamps.hpp"
#include "support/fake_clock.hpp"
#include "support/poll.hpp"
#include "support/published_elements.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using testing::FakeClock;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RedisTest;

using namespace testing::published;

const TimePoint kNow = TimePoint(std::chrono::seconds(1731801600));  // 2024-11-17T00:00:00Z

struct CtlRun {
  int status;
  std::string out, err;
};

class CtlRankTest : public RedisTest {
 protected:
  CtlRun run(std::vector<std::string> args) {
    std::vector<std::string> full{
        "--redis-host", "127.0.0.1", "--redis-port", std::to_string(server().port()), "--blob", blob_};
    full.insert(full.end(), args.begin(), args.end());
    std::ostringstream out, err;
    const int status = ctl::run_ctl(full, out, err, clock_);
    return {status, out.str(), err.str()};
  }
  void SetUp() override {
    RedisTest::SetUp();
    testing::write_text(blob_, std::string(R"([
  {"NORAD_CAT_ID": "61894", "TLE_LINE0": "0 2024-205A", "TLE_LINE1": ")") +
                                   kA1 + R"(", "TLE_LINE2": ")" + kA2 +
                                   R"(", "tested": true, "success": false},
  {"NORAD_CAT_ID": "43700", "TLE_LINE0": "0 QO-100", "TLE_LINE1": ")" +
                                   kGeo1 + R"(", "TLE_LINE2": ")" + kGeo2 + R"("},
  {"NORAD_CAT_ID": "61909", "TLE_LINE0": "0 2024-205R", "TLE_LINE1": ")" +
                                   kR1 + R"(", "TLE_LINE2": ")" + kR2 + R"("},
  {"NORAD_CAT_ID": "70000", "tested": "skip"},
  {"NORAD_CAT_ID": "61903", "TLE_LINE0": "0 2024-205K", "TLE_LINE1": ")" +
                                   kK1 + R"(", "TLE_LINE2": ")" + kK2 + R"("}
])");
  }
  void configure_reference() {
    server().cli({"HSET", "tle_auto:config", "reference_tle_line1", kK1, "reference_tle_line2", kK2});
  }

  FakeClock clock_{kNow};
  testing::TempDir dir_;
  std::string blob_ = (dir_ / "all_objects.json").string();
};

TEST_F(CtlRankTest, RankListsTheClosestFirstThenTheUnrankedWithTheirReason) {
  configure_reference();
  const CtlRun r = run({"rank"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Reference: element set, reference_tle_line1/2 of tle_auto:config\n"
                               "Span: 24 h centred on now, 1-minute steps (1441 samples)\n"));
  std::istringstream lines(r.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // Heading, rule, then rows: K itself (0 km), then A and R (tested: still listed), then the others.
  const auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].find(prefix) != std::string::npos) return i;
    return rows.size();
  };
  const std::size_t head = at("Rank  NORAD");
  ASSERT_LT(head, rows.size()) << r.out;
  EXPECT_THAT(rows[head], ::testing::ContainsRegex("RMS km  Closest km +Drift  Status"));  // the default
  EXPECT_THAT(rows[head + 2],
              ::testing::MatchesRegex("   1  61903  2024-205K +0\\.0 +0\\.0 +0\\.0  untested"));
  EXPECT_THAT(rows[head + 3], HasSubstr("   2  61"));
  EXPECT_THAT(rows[head + 4], HasSubstr("   3  61"));
  EXPECT_THAT(
      rows[head + 5],
      ::testing::MatchesRegex("   -  43700  QO-100 +- +- +-  untested \\(deep-space orbit, not ranked\\)"));
  EXPECT_THAT(rows[head + 6], ::testing::MatchesRegex("   -  70000 +- +- +-  skipped \\(no TLE lines\\)"));
  EXPECT_THAT(r.out,
              HasSubstr("\n3 of 5 objects ranked; 2 not ranked: 1 without TLE lines, 1 deep-space (the "
                        "propagator covers near-Earth orbits only).\n"));
  // A tested candidate shows what came of its test.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("  61894  2024-205A +[0-9.]+ +[0-9.]+ +[0-9.]+  silent\n"));
}

// K with its mean motion moved by `rev_day` and its mean anomaly by `degrees` (check digit repaired).
std::string moved_k2(double rev_day, double degrees) {
  char n[16], m[16];
  std::snprintf(n, sizeof n, "%11.8f", std::stod(std::string(kK2).substr(52, 11)) + rev_day);
  std::snprintf(m, sizeof m, "%8.4f", std::stod(std::string(kK2).substr(43, 8)) + degrees);
  const std::string line = kK2;
  return fix_tle_checksum(line.substr(0, 43) + m + line.substr(51, 1) + n + line.substr(63));
}

TEST_F(CtlRankTest, RankOrdersByTheConfiguredDistanceForTheStoredReferenceAndForAFile) {
  // Five days after K's epoch: 70001 is K with one sigma of mean-motion error (about 22 km along
  // the track all day), 70002 another object drifting 43 km a day that passes K at noon (a smaller
  // RMS). By RMS 70002 comes first, by the drift distance 70001; the table follows the setting,
  // with the same order as the ranking itself, also for a reference read from a file.
  clock_.set_now(TimePoint(std::chrono::milliseconds(
      std::llround((orbit::parse_element_set(kK1, kK2).epoch_unix + 5 * 86400.0) * 1e3))));
  testing::write_text(blob_, std::string(R"([{"NORAD_CAT_ID": "70002", "TLE_LINE1": ")") + kK1 +
                                 R"(", "TLE_LINE2": ")" + moved_k2(1e-3, -1.8) +
                                 R"("}, {"NORAD_CAT_ID": "70001", "TLE_LINE1": ")" + kK1 +
                                 R"(", "TLE_LINE2": ")" + moved_k2(1e-4, 0.0) + R"("}])");
  const std::string file = (dir_ / "ours.tle").string();
  testing::write_text(file, std::string(kK1) + "\n" + kK2 + "\n");
  configure_reference();
  // The NORAD IDs of the table's rows, in order.
  const auto order = [](const std::string& out) {
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("   1  ", 0) == 0 || line.rfind("   2  ", 0) == 0) ids.push_back(line.substr(6, 5));
    }
    return ids;
  };
  struct Case {
    const char* distance;
    std::vector<std::string> expected;
    const char* column;
  };
  for (const Case& c :
       {Case{"drift", {"70001", "70002"}, "Drift"}, Case{"rms", {"70002", "70001"}, "Shaped"}}) {
    SCOPED_TRACE(c.distance);
    server().cli({"HSET", "tle_auto:config", "reference_distance", c.distance});
    for (const bool from_file : {false, true}) {
      const CtlRun r = from_file ? run({"rank", "--reference", file}) : run({"rank"});
      ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
      EXPECT_EQ(order(r.out), c.expected) << r.out;
      EXPECT_THAT(r.out,
                  ::testing::ContainsRegex(std::string("RMS km  Closest km +") + c.column + "  Status"));
      EXPECT_THAT(r.out, HasSubstr(std::string("reference_distance ") + c.distance));
    }
  }
}

TEST_F(CtlRankTest, RankWarnsWhenNoCandidateIsAsCloseAsTrueMatches) {
  configure_reference();  // K
  EXPECT_THAT(run({"rank"}).out, Not(HasSubstr("Warning")));
  testing::write_text(blob_, std::string(R"([{"NORAD_CAT_ID": "61894", "TLE_LINE1": ")") + kA1 +
                                 R"(", "TLE_LINE2": ")" + kA2 + R"("}])");
  const CtlRun r = run({"rank"});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(
      r.out,
      ::testing::ContainsRegex(
          "\nWarning: no candidate is as close as true matches are \\(the closest, NORAD 61894, has an "
          "RMS of [0-9]+\\.[0-9] km; true matches stay under 250 km\\): our object may not be in the "
          "catalogue yet; run tle-ctl catalogue --launch again\\.\n$"));
}

TEST_F(CtlRankTest, RankTakesTheReferenceFromAFileWithOrWithoutANameLine) {
  const std::string file = (dir_ / "ours.tle").string();
  testing::write_text(file, std::string("OUR SAT\r\n") + kA1 + "\r\n" + kA2 + "\r\n");
  const CtlRun r = run({"rank", "--reference", file});
  ASSERT_EQ(r.status, ctl::EXIT_OK) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Reference: element set, " + file + "\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("   1  61894  2024-205A +0\\.0 +0\\.0 +0\\.0  silent"));

  // Without Redis the file alone will do (the span is then the default).
  std::ostringstream out, err;
  EXPECT_EQ(ctl::run_ctl({"--redis-host", "127.0.0.1", "--redis-port", "1", "--blob", blob_, "rank",
                          "--reference", file},
                         out, err, clock_),
            ctl::EXIT_OK)
      << err.str();
  EXPECT_THAT(out.str(), HasSubstr("Span: 24 h centred on now"));
  std::ostringstream out2, err2;
  EXPECT_EQ(ctl::run_ctl({"--redis-host", "127.0.0.1", "--redis-port", "1", "--blob", blob_, "rank"}, out2,
                         err2, clock_),
            ctl::EXIT_FAILED);

  testing::write_text(file, "no lines here\n");
  const CtlRun bad = run({"rank", "--reference", file});
  EXPECT_EQ(bad.status, ctl::EXIT_FAILED);
  EXPECT_THAT(bad.err, HasSubstr("reference orbit not usable: " + file + " holds no element lines"));
}

TEST_F(CtlRankTest, RankWithoutAUsableReferenceSaysWhatToDo) {
  const CtlRun none = run({"rank"});
  EXPECT_EQ(none.status, ctl::EXIT_FAILED);
  EXPECT_THAT(none.err, HasSubstr("no reference orbit: set reference_tle_line1 and reference_tle_line2"));
  server().cli({"HSET", "tle_auto:config", "reference_tle_line1", kGeo1, "reference_tle_line2", kGeo2});
  const CtlRun geo = run({"rank"});
  EXPECT_EQ(geo.status, ctl::EXIT_FAILED);
  EXPECT_THAT(geo.err, HasSubstr("reference orbit not usable: Deep-space element set"));
  EXPECT_EQ(run({"report", "--reference", "x"}).status, ctl::EXIT_USAGE);
}

TEST_F(CtlRankTest, ReportGainsTheRmsColumnOnlyWithAReference) {
  const auto csv = (dir_ / "r.csv").string();
  const auto html = (dir_ / "r.html").string();
  const CtlRun plain = run({"report", "--csv", csv, "--html", html});
  ASSERT_EQ(plain.status, ctl::EXIT_OK) << plain.err;
  EXPECT_THAT(plain.out, Not(HasSubstr("RMS")));
  EXPECT_THAT(
      testing::slurp(csv),
      HasSubstr("\r\nnorad_id,name,status,success,tx_count,rx_count,reply_ratio,passes,skip_reason\r\n"));
  EXPECT_THAT(testing::slurp(html), Not(HasSubstr("RMS km")));

  configure_reference();
  const CtlRun ranked = run({"report", "--csv", csv, "--html", html});
  ASSERT_EQ(ranked.status, ctl::EXIT_OK) << ranked.err;
  EXPECT_THAT(ranked.out,
              HasSubstr("NORAD  Name       Status    Success  TX  RX  Ratio  Passes  Note  RMS km\n"));
  EXPECT_THAT(ranked.out, ::testing::HasSubstr(
                              "61903  2024-205K  untested  -         -   -      -       -        0.0\n"));
  EXPECT_THAT(ranked.out,
              ::testing::HasSubstr("43700  QO-100     untested  -         -   -      -       -        -\n"));
  const std::string text = testing::slurp(csv);
  EXPECT_THAT(
      text,
      HasSubstr(
          "\r\nnorad_id,name,status,success,tx_count,rx_count,reply_ratio,passes,skip_reason,rms_km\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n61903,2024-205K,untested,,,,,,,0.0\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n43700,QO-100,untested,,,,,,,\r\n"));
  EXPECT_THAT(testing::slurp(html), HasSubstr("<th>RMS km</th>"));

  // A reference the daemon cannot use: the report still comes, without the column, and says why.
  server().cli({"HSET", "tle_auto:config", "reference_span_hours", "0"});
  const CtlRun broken = run({"report"});
  ASSERT_EQ(broken.status, ctl::EXIT_OK);
  EXPECT_THAT(broken.out, Not(HasSubstr("RMS km")));
  EXPECT_THAT(broken.out, HasSubstr("No RMS column: the configured reference orbit is not usable: "
                                    "reference_span_hours must be"));
}

// A fixes file of K (61903) around kNow: its own set propagated and turned Earth-fixed.
std::string fixes_of_k() {
  const orbit::Sgp4 k(orbit::parse_element_set(kK1, kK2));
  std::string csv = "time,x_km,y_km,z_km\n";
  for (const int minutes : {0, 20, 45}) {
    const double t = unix_seconds(kNow) + minutes * 60.0;
    const orbit::Vec3 r = orbit::teme_to_ecef(k.at(k.minutes_since_epoch(t)).r_km, t);
    csv += fmt::format("2024-11-17T00:{:02d}:00Z,{:.6f},{:.6f},{:.6f}\n", minutes, r[0], r[1], r[2]);
  }
  return csv;
}

TEST_F(CtlRankTest, ReferenceFixesAreLoadedWholeOrNotAtAllAndTakePrecedenceInRank) {
  server().cli({"HSET", "tle_auto:config", "reference_tle_line1", kA1, "reference_tle_line2", kA2});
  const std::string file = (dir_ / "fixes.csv").string();
  testing::write_text(file, fixes_of_k());
  const CtlRun loaded = run({"reference", "--fixes", file});
  ASSERT_EQ(loaded.status, ctl::EXIT_OK) << loaded.err;
  EXPECT_THAT(loaded.out, HasSubstr("Loaded 3 GPS fixes from " + file +
                                    " (2024-11-17T00:00:00Z to 2024-11-17T00:45:00Z)"));
  const std::string stored = server().get("tle_auto:reference_fixes").value_or("");
  EXPECT_EQ(fixes_from_stored(stored).size(), 3u);

  // Fixes before the element set (which is A's): K first, the heading says which reference.
  const CtlRun ranked = run({"rank"});
  ASSERT_EQ(ranked.status, ctl::EXIT_OK) << ranked.err;
  EXPECT_THAT(ranked.out, HasSubstr("Reference: GPS fixes, " + file +
                                    ", tle_auto:reference_fixes\n"
                                    "Fixes: 3 from 2024-11-17T00:00:00Z to 2024-11-17T00:45:00Z\n"));
  EXPECT_THAT(ranked.out, ::testing::ContainsRegex("\n   1  61903  2024-205K +0\\.0 +0\\.0  untested\n"));
  EXPECT_THAT(ranked.out, HasSubstr("3 of 5 objects ranked; 2 not ranked"));
  // The report's RMS column follows the same reference.
  EXPECT_THAT(run({"report"}).out,
              HasSubstr("61903  2024-205K  untested  -         -   -      -       -        0.0\n"));

  // A file with a bad row stores nothing: the fixes loaded before stay as they were.
  struct Case {
    std::string text, message;
  };
  for (const Case& c : std::vector<Case>{
           {"time,x_km,y_km,z_km\n2024-11-17T01:00:00Z,7000,0,0\n2024-11-17T01:10:00Z,7000,0\n",
            "line 3: 3 fields"},
           {"x,y,z\n", "line 1: the header must be"},
           {"time,x_km,y_km,z_km\n2024-11-17T01:00:00,7000,0,0\n",
            "line 2: time '2024-11-17T01:00:00' has no UTC offset"},
       }) {
    SCOPED_TRACE(c.text);
    testing::write_text(file, c.text);
    const CtlRun bad = run({"reference", "--fixes", file});
    EXPECT_EQ(bad.status, ctl::EXIT_FAILED);
    EXPECT_THAT(bad.err, HasSubstr("GPS fixes not loaded, nothing stored: " + file + ": " + c.message));
    EXPECT_EQ(server().get("tle_auto:reference_fixes").value_or(""), stored);
  }
  const CtlRun missing = run({"reference", "--fixes", (dir_ / "none.csv").string()});
  EXPECT_EQ(missing.status, ctl::EXIT_FAILED);
  EXPECT_THAT(missing.err, HasSubstr("cannot read it"));

  // Cleared: the element set is the reference again.
  const CtlRun cleared = run({"reference", "--clear"});
  EXPECT_EQ(cleared.status, ctl::EXIT_OK);
  EXPECT_THAT(cleared.out, HasSubstr("GPS fixes removed"));
  EXPECT_FALSE(server().exists("tle_auto:reference_fixes"));
  EXPECT_THAT(run({"reference", "--clear"}).out, HasSubstr("No GPS fixes were loaded."));
  EXPECT_THAT(run({"rank"}).out,
              ::testing::ContainsRegex("Reference: element set, .*\n   1  61894  2024-205A"));

  // Stored fixes that cannot be read (edited by hand): rank says so.
  server().cli({"SET", "tle_auto:reference_fixes", "{}"});
  const CtlRun broken = run({"rank"});
  EXPECT_EQ(broken.status, ctl::EXIT_FAILED);
  EXPECT_THAT(broken.err, HasSubstr("reference fixes not usable: the stored fixes"));

  for (const auto& args : std::vector<std::vector<std::string>>{{"reference"},
                                                                {"reference", "--fixes", file, "--clear"},
                                                                {"rank", "--clear"},
                                                                {"reference", "--fixes", ""}}) {
    EXPECT_EQ(run(args).status, ctl::EXIT_USAGE) << args.back();
  }
}

TEST_F(CtlRankTest, ConfigSetChecksTheOptionalFieldsAsTheDaemonReadsThem) {
  struct Case {
    std::vector<std::string> pair;
    std::string refusal;  // empty: accepted
  };
  const std::string bad_digit = std::string(kK1).substr(0, 68) + "0";
  const std::vector<Case> cases = {
      {{"reference_tle_line1", kK1}, ""},
      {{"reference_tle_line2", kK2}, ""},
      {{"reference_tle_line1", ""}, ""},  // clears the reference
      {{"reference_span_hours", "6"}, ""},
      {{"stop_on_success", "1"}, ""},
      {{"reference_tle_line1", kK2}, "reference_tle_line1 must be element line 1"},
      {{"reference_tle_line1", bad_digit}, "reference_tle_line1 has a wrong check digit"},
      {{"reference_span_hours", "1000"}, "reference_span_hours must be a number of hours"},
      {{"stop_on_success", "yes"}, "stop_on_success must be 0 or 1"},
      {{"reference_distance", "shaped"}, ""},
      {{"reference_distance", "rms"}, ""},
      {{"reference_distance", "drift"}, ""},
      {{"reference_distance", "mahalanobis"},
       "reference_distance must be shaped, drift or rms, not 'mahalanobis'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair[0] + "=" + c.pair[1]);
    const CtlRun r = run({"config", "set", c.pair[0], c.pair[1]});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, ctl::EXIT_OK) << r.err;
    } else {
      EXPECT_EQ(r.status, ctl::EXIT_FAILED);
      EXPECT_THAT(r.err, HasSubstr(c.refusal));
    }
  }
  const CtlRun view = run({"config", "get"});
  EXPECT_THAT(view.out, HasSubstr("stop_on_success"));
  EXPECT_THAT(view.out, Not(HasSubstr("not a field the daemon uses")));
}

}  // namespace
}  // namespace tle
