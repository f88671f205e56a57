// The verdict: its table of outcomes on real element sets of the 2024-205 rideshare, the near-twin
// geometry against Debian's python3-sgp4 (tests/oracle/near_oracle.py, a black box), the refusals
// of the orbit model, the JSON and text forms, and the cost with a full catalogue.
#include "functions/verdict.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "functions/element_rewrite.hpp"
#include "platform/json_text.hpp"
#include "support/helpers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

// One day after the sets' epochs (2024-11-16), when the nearest neighbours of 61894 are 61896 at
// ~38 km and 61897 at ~72 km, and 61895 is ~480 km from every other object (oracle figures).
constexpr double kAos = 1731835562.0;
constexpr double kLos = kAos + 613.0;

struct Lines {
  std::string line1, line2;
};

// The 2024-205 sets by NORAD number, in file order.
const std::vector<std::pair<std::string, Lines>>& launch() {
  static const std::vector<std::pair<std::string, Lines>> sets = [] {
    std::vector<std::pair<std::string, Lines>> out;
    std::ifstream in(std::string(TLE_REALDATA_DIR) + "/launch_objects_sample_2024-205.tle");
    std::string l0, l1, l2;
    while (std::getline(in, l0) && std::getline(in, l1) && std::getline(in, l2)) {
      out.push_back({l1.substr(2, 5), {l1, l2}});
    }
    return out;
  }();
  return sets;
}

const Lines& set_of(const std::string& norad) {
  for (const auto& [id, lines] : launch()) {
    if (id == norad) return lines;
  }
  throw std::runtime_error("no set " + norad);
}

std::vector<CatalogueOrbit> catalogue() {
  std::vector<CatalogueOrbit> out;
  for (const auto& [id, lines] : launch()) out.push_back({id, lines.line1, lines.line2});
  return out;
}

// The orbit as the daemon uploads it: the operator's LeafSpace ID (Alpha-5 here) in place of the
// NORAD number.
Lines uploaded(const std::string& norad, const std::string& field = "A1234") {
  const Lines& l = set_of(norad);
  return {rewrite_element_line(l.line1, norad, field), rewrite_element_line(l.line2, norad, field)};
}

PassEvidence pass(const std::string& id, double aos, double los, long long tx, long long rx) {
  return {id, "gs-1", aos, los, tx, rx, false};
}

CandidateEvidence tested(const std::string& norad, long long rx, bool confirmed = true) {
  const Lines l = uploaded(norad);
  return {norad, l.line1, l.line2, confirmed, {pass(norad + "-p1", kAos, kLos, 40, rx)}, true};
}

std::vector<std::string> ids(const std::vector<AnsweredCandidate>& answered) {
  std::vector<std::string> out;
  for (const auto& a : answered) out.push_back(a.norad_id);
  return out;
}
std::vector<std::string> ids(const std::vector<NearCandidate>& near) {
  std::vector<std::string> out;
  for (const auto& n : near) out.push_back(n.norad_id);
  return out;
}

TEST(Verdict, Table) {
  struct Case {
    const char* name;
    std::vector<CandidateEvidence> evidence;
    long long remaining;
    double ambiguity_km;
    const char* verdict;
    const char* norad_id;
    std::vector<std::string> answered;
    std::map<std::string, std::vector<std::string>> near;  // answered -> near, nearest first
  };
  CandidateEvidence late_unfinished = tested("61897", 0);
  late_unfinished.finalized = false;
  CandidateEvidence answered_once = tested("61895", 3);
  // A second pass without answers, its times damaged: only answering passes are looked at.
  answered_once.passes.push_back(pass("61895-p2", 0, 1e12, 40, 0));
  const Case cases[] = {
      {"one answered far from others",
       {tested("61894", 0), tested("61895", 12), tested("61896", 0)},
       5,
       100,
       "identified",
       "61895",
       {"61895"},
       {{"61895", {}}}},
      {"answered in one pass of two",
       {answered_once},
       0,
       100,
       "identified",
       "61895",
       {"61895"},
       {{"61895", {}}}},
      {"two answered",
       {tested("61895", 12), tested("61909", 2)},
       0,
       100,
       "ambiguous",
       "",
       {"61895", "61909"},
       {{"61895", {}}, {"61909", {}}}},
      {"one answered with near neighbours",
       {tested("61894", 12), tested("61895", 0)},
       3,
       100,
       "ambiguous",
       "",
       {"61894"},
       {{"61894", {"61896", "61897"}}}},
      {"a smaller ambiguity_km keeps only the nearer",
       {tested("61894", 12)},
       3,
       50,
       "ambiguous",
       "",
       {"61894"},
       {{"61894", {"61896"}}}},
      {"analysis off", {tested("61894", 12)}, 3, 0, "identified", "61894", {"61894"}, {{"61894", {}}}},
      {"answers only on an unconfirmed orbit",
       {tested("61895", 12, false), tested("61896", 0)},
       0,
       100,
       "unconfirmed",
       "",
       {"61895"},
       {{"61895", {}}}},
      {"answers on two unconfirmed orbits",
       {tested("61895", 12, false), tested("61909", 1, false)},
       0,
       100,
       "unconfirmed",
       "",
       {"61895", "61909"},
       {}},
      {"confirmed and unconfirmed answers",
       {tested("61895", 12), tested("61909", 1, false)},
       0,
       100,
       "ambiguous",
       "",
       {"61895", "61909"},
       {}},
      {"none", {tested("61894", 0), tested("61895", 0)}, 0, 100, "none", "", {}, {}},
      {"in progress: candidates remain", {tested("61894", 0)}, 4, 100, "in_progress", "", {}, {}},
      {"in progress: the last test runs",
       {tested("61894", 0), late_unfinished},
       0,
       100,
       "in_progress",
       "",
       {},
       {}},
      {"in progress: nothing tested yet", {}, 16, 100, "in_progress", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = compute_verdict({c.evidence, catalogue(), c.remaining, c.ambiguity_km});
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.norad_id, c.norad_id);
    EXPECT_EQ(ids(v.answered), c.answered);
    EXPECT_EQ(v.remaining, c.remaining);
    EXPECT_EQ(v.ambiguity_km, c.ambiguity_km);
    for (const AnsweredCandidate& a : v.answered) {
      EXPECT_TRUE(a.not_checked.empty()) << a.not_checked;
      EXPECT_TRUE(a.unchecked.empty());
      EXPECT_TRUE(a.far_from_epoch.empty());
      const auto it = c.near.find(a.norad_id);
      if (it != c.near.end()) {
        EXPECT_EQ(ids(a.near), it->second) << a.norad_id;
      }
    }
  }
}

TEST(Verdict, CountsAndNeighbourEvidence) {
  CandidateEvidence ours = tested("61894", 12);
  ours.passes.push_back(pass("61894-p2", kAos + 5400, kLos + 5400, 30, 0));
  ours.passes.push_back(pass("61894-p3", kAos + 11000, kLos + 11000, 20, 5));
  CandidateEvidence twin = tested("61896", 2);
  twin.passes[0].tx = 50;
  const Verdict v = compute_verdict({{ours, tested("61897", 0), twin}, catalogue(), 0, 100});
  ASSERT_EQ(v.answered.size(), 2u);
  const AnsweredCandidate& a = v.answered[0];
  EXPECT_EQ(a.tx, 90);
  EXPECT_EQ(a.rx, 17);
  EXPECT_EQ(a.passes, 3);
  EXPECT_EQ(a.passes_answered, 2);
  ASSERT_EQ(ids(a.near), (std::vector<std::string>{"61896", "61897"}));
  EXPECT_TRUE(a.near[0].tested);
  EXPECT_EQ(a.near[0].tx, 50);
  EXPECT_EQ(a.near[0].rx, 2);
  EXPECT_TRUE(a.near[1].tested);
  EXPECT_EQ(a.near[1].rx, 0);
  // Symmetric: the twin's answering pass finds ours near it.
  EXPECT_EQ(ids(v.answered[1].near).front(), "61894");
}

struct OracleDistance {
  bool refused = false;
  double km = 0;
};

// The oracle's smallest distance from the first pair to each other pair over [aos, los].
std::vector<OracleDistance> oracle(const std::vector<Lines>& pairs, double aos, double los,
                                   double step = 10) {
  testing::TempDir dir;
  std::string text;
  for (const Lines& p : pairs) text += p.line1 + "\n" + p.line2 + "\n";
  testing::write_text(dir / "pairs.txt", text);
  const auto result =
      testing::run_process("/usr/bin/python3", {std::string(TLE_SOURCE_DIR) + "/tests/oracle/near_oracle.py",
                                                testing::exact_number(aos), testing::exact_number(los),
                                                (dir / "pairs.txt").string(), std::to_string(step)});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<OracleDistance> out;
  std::istringstream in(result.out);
  for (std::string index, value; in >> index >> value;) {
    out.push_back(value == "refused" ? OracleDistance{true, 0} : OracleDistance{false, std::stod(value)});
  }
  EXPECT_EQ(out.size(), pairs.size() - 1) << result.err;
  return out;
}

// Sets the model must refuse, beside the launch: a geostationary one (deep space) and an edited
// one below the earth's surface at its epoch.
const CatalogueOrbit kDeepSpace{"26900",
                                "1 26900U 01039A   06106.74503247  .00000045  00000-0  10000-3 0  8290",
                                "2 26900   0.0164 266.5378 0003319  86.1794 182.2590  1.00273847 16981"};
const CatalogueOrbit kDecayed{"00005",
                              "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
                              "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 17.82419157413667"};

// 61894's orbit turned by 2 degrees of node: it crosses ours near the highest latitude, both at the
// same place in their orbits, closest (31.35 km) at kCrossing, closing and parting at ~265 m/s.
const CatalogueOrbit kCrossingOrbit{"90001",
                                    "1 61894U 24205A   24321.43243822  .00020396  00000+0  11077-2 0  9998",
                                    "2 61894  97.4762  35.5210 0013621 263.1688  96.7994 15.14469749   796"};
constexpr double kCrossing = 1731836763.0;

TEST(VerdictGeometry, SmallestDistancesAgreeWithTheOracle) {
  // A long pass (613 s: the last step 3 s), one of 7 s (AOS and LOS only), and one whose closest
  // approach to the crossing orbit falls on an odd 10-second step (31 steps after the AOS): a
  // sampling that skips the LOS or steps wider than 10 s misses the oracle's figure.
  for (const auto& [aos, los] : {std::pair{kAos, kLos}, std::pair{kAos + 3000.0, kAos + 3007.0},
                                 std::pair{kCrossing - 310.0, kCrossing + 303.0}}) {
    SCOPED_TRACE(los - aos);
    std::vector<CatalogueOrbit> cat = catalogue();
    cat.push_back(kDeepSpace);
    cat.push_back(kDecayed);
    cat.push_back(kCrossingOrbit);
    // The oracle gets the NORAD lines of 61894; we get the uploaded lines with the LeafSpace ID.
    std::vector<Lines> pairs{set_of("61894")};
    for (const CatalogueOrbit& o : cat) {
      if (o.norad_id != "61894") pairs.push_back({o.line1, o.line2});
    }
    const std::vector<OracleDistance> expected = oracle(pairs, aos, los);
    ASSERT_EQ(expected.size(), cat.size() - 1);

    CandidateEvidence ours = tested("61894", 5);
    ours.passes = {pass("p", aos, los, 10, 5)};
    // Everything within reach is near, so that every distance is reported.
    const Verdict v = compute_verdict({{ours}, cat, 0, 1e9});
    ASSERT_EQ(v.answered.size(), 1u);
    const AnsweredCandidate& a = v.answered[0];
    EXPECT_EQ(a.not_checked, "");
    std::map<std::string, double> near;
    for (const NearCandidate& n : a.near) near[n.norad_id] = n.min_km;
    std::map<std::string, std::string> unchecked;
    for (const UncheckedCandidate& u : a.unchecked) unchecked[u.norad_id] = u.reason;

    std::size_t k = 0;
    for (const CatalogueOrbit& o : cat) {
      if (o.norad_id == "61894") continue;
      const OracleDistance& e = expected[k++];
      if (e.refused) {
        EXPECT_EQ(near.count(o.norad_id), 0u) << o.norad_id;
        EXPECT_EQ(unchecked.count(o.norad_id), 1u) << o.norad_id;
      } else {
        ASSERT_EQ(near.count(o.norad_id), 1u) << o.norad_id;
        // Our model agrees with the oracle within a metre.
        EXPECT_NEAR(near[o.norad_id], e.km, 1e-3) << o.norad_id;
      }
    }
    EXPECT_EQ(near.size() + unchecked.size(), cat.size() - 1);
    EXPECT_NE(unchecked["26900"].find("deep-space"), std::string::npos) << unchecked["26900"];
    EXPECT_NE(unchecked["00005"].find("decayed"), std::string::npos) << unchecked["00005"];

    if (aos == kCrossing - 310.0) {
      // The case tells the steps apart: 20-second steps would miss the closest approach by ~0.1 km.
      const double fine = expected.back().km;
      const double coarse = oracle(pairs, aos, los, 20).back().km;
      EXPECT_NEAR(fine, 31.35, 0.01);
      EXPECT_GT(coarse - fine, 0.05);
    }
    // The threshold is strict, on the oracle's own figure for the nearest neighbour.
    const double twin_km = expected[1].km;  // 61896 is the second set after 61894
    EXPECT_EQ(ids(compute_verdict({{ours}, catalogue(), 0, twin_km + 0.01}).answered[0].near).front(),
              "61896");
    const Verdict beyond = compute_verdict({{ours}, catalogue(), 0, twin_km - 0.01});
    for (const NearCandidate& n : beyond.answered[0].near) EXPECT_NE(n.norad_id, "61896");
  }
}

TEST(VerdictGeometry, RefusedTestedOrbitOrPassTimesAreNamedAndNeverIdentify) {
  // The tested orbit itself refused (deep space), or an answering pass without usable times: the
  // analysis cannot rule a twin out, so the answer stays short of "identified", and says why.
  CandidateEvidence deep{"26900", kDeepSpace.line1, kDeepSpace.line2, true, {pass("p", kAos, kLos, 40, 3)},
                         true};
  CandidateEvidence bad_times = tested("61895", 3);
  bad_times.passes[0].los_unix = bad_times.passes[0].aos_unix - 1;
  CandidateEvidence unknown_times = tested("61895", 3);
  unknown_times.passes[0].aos_unix = 0;  // times that did not read
  unknown_times.passes[0].los_unix = 0;
  CandidateEvidence unreadable = tested("61895", 3);
  unreadable.line2 = "2 A1234  garbage";
  struct Case {
    const char* name;
    CandidateEvidence evidence;
    const char* reason;
  };
  for (const Case& c :
       {Case{"deep space", deep, "deep-space"}, Case{"pass times", bad_times, "no usable AOS and LOS"},
        Case{"unknown pass times", unknown_times, "no usable AOS and LOS"},
        Case{"unreadable", unreadable, "unreadable"}}) {
    SCOPED_TRACE(c.name);
    const Verdict v = compute_verdict({{c.evidence}, catalogue(), 0, 100});
    EXPECT_EQ(v.verdict, "ambiguous");
    ASSERT_EQ(v.answered.size(), 1u);
    EXPECT_NE(v.answered[0].not_checked.find(c.reason), std::string::npos) << v.answered[0].not_checked;
    EXPECT_NE(verdict_text(v).find("could not be made"), std::string::npos) << verdict_text(v);
    EXPECT_NE(verdict_json(v).find("\"not_checked\": "), std::string::npos);
    // With the analysis off there is nothing to check.
    EXPECT_EQ(compute_verdict({{c.evidence}, catalogue(), 0, 0}).verdict, "identified");
  }
}

TEST(VerdictGeometry, SetsUsedFarFromTheirEpochsAreNamed) {
  // 45 days after the epochs: every set is compared, and every one named with its age; the
  // verdict itself still follows the distances.
  CandidateEvidence ours = tested("61895", 4);
  ours.passes[0].aos_unix += 44 * 86400.0;
  ours.passes[0].los_unix += 44 * 86400.0;
  const Verdict v = compute_verdict({{ours}, catalogue(), 0, 100});
  ASSERT_EQ(v.answered.size(), 1u);
  const AnsweredCandidate& a = v.answered[0];
  ASSERT_EQ(a.far_from_epoch.size(), launch().size());  // the tested orbit and the 15 others
  EXPECT_EQ(a.far_from_epoch[0].norad_id, "61895");
  EXPECT_NEAR(a.far_from_epoch[0].days, 45.0, 0.1);
  const std::string text = verdict_text(v);
  EXPECT_NE(
      text.find("are unreliable: element sets used more than 30 days from their epochs (61895 as tested, 45 "
                "days, 61894 45 days"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(" and 11 more)."), std::string::npos) << text;
  EXPECT_NE(verdict_json(v).find("\"far_from_epoch\": [{\"norad_id\": \"61895\", \"days\": 45.0}"),
            std::string::npos);
  // 29 days: within the limit, nothing named.
  ours.passes[0].aos_unix -= 16 * 86400.0;
  ours.passes[0].los_unix -= 16 * 86400.0;
  EXPECT_TRUE(compute_verdict({{ours}, catalogue(), 0, 100}).answered[0].far_from_epoch.empty());
}

TEST(VerdictForms, JsonMembersInOrder) {
  CandidateEvidence ours = tested("61894", 12);
  ours.passes.push_back(pass("p2", kAos + 5400, kLos + 5400, 30, 0));
  const Verdict ambiguous = compute_verdict({{ours, tested("61896", 1)}, catalogue(), 2, 100});
  const json::Value j = json::parse(verdict_json(ambiguous));
  std::vector<std::string> keys;
  for (const auto& [k, value] : j.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "answered", "remaining", "ambiguity_km"}));
  EXPECT_EQ(j.find("verdict")->as_string(), "ambiguous");
  EXPECT_EQ(j.find("remaining")->to_int64(), 2);
  EXPECT_EQ(j.find("ambiguity_km")->as_double(), 100.0);
  const json::Array& answered = j.find("answered")->as_array();
  ASSERT_EQ(answered.size(), 2u);
  std::vector<std::string> entry_keys;
  for (const auto& [k, value] : answered[0].as_object()) entry_keys.push_back(k);
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"norad_id", "tx", "rx", "passes", "passes_answered",
                                                  "confirmed", "near"}));
  EXPECT_EQ(answered[0].find("norad_id")->as_string(), "61894");
  EXPECT_EQ(answered[0].find("tx")->to_int64(), 70);
  EXPECT_EQ(answered[0].find("rx")->to_int64(), 12);
  EXPECT_EQ(answered[0].find("passes")->to_int64(), 2);
  EXPECT_EQ(answered[0].find("passes_answered")->to_int64(), 1);
  EXPECT_EQ(answered[0].find("confirmed")->as_bool(), true);
  const json::Array& near = answered[0].find("near")->as_array();
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].find("norad_id")->as_string(), "61896");
  const double km = near[0].find("min_km")->as_double();
  EXPECT_NEAR(km, ambiguous.answered[0].near[0].min_km, 0.0005);
  // Whole metres: at most three decimals in the text.
  const std::string text = json::format_double(km);
  EXPECT_LE(text.size() - text.find('.') - 1, 3u) << text;

  const json::Value identified =
      json::parse(verdict_json(compute_verdict({{tested("61895", 4)}, catalogue(), 0, 100})));
  EXPECT_EQ(identified.find("norad_id")->as_string(), "61895");
  EXPECT_EQ(identified.find("answered")->as_array()[0].find("near")->as_array().size(), 0u);
  const json::Value none =
      json::parse(verdict_json(compute_verdict({{tested("61895", 0)}, catalogue(), 0, 100})));
  EXPECT_EQ(none.find("verdict")->as_string(), "none");
  EXPECT_EQ(none.find("norad_id"), nullptr);
  EXPECT_TRUE(none.find("answered")->as_array().empty());
  // A value that is not a distance turns the analysis off rather than breaking the JSON.
  EXPECT_EQ(json::parse(verdict_json(compute_verdict({{}, {}, 1, NAN}))).find("ambiguity_km")->as_double(),
            0.0);
}

TEST(VerdictForms, TextNamesEveryoneWithDistancesAndRatios) {
  CandidateEvidence ours = tested("61894", 12);  // 12/40
  CandidateEvidence twin = tested("61896", 2);   // 2/40
  const Verdict v = compute_verdict({{ours, twin}, catalogue(), 3, 100});
  const std::string text = verdict_text(v);
  char km[32];
  std::snprintf(km, sizeof km, "61896 at %.1f km", v.answered[0].near[0].min_km);
  for (const std::string& part :
       {std::string("Ambiguous: 2 candidates answered"), std::string("61894 (12/40 pings (30%)"),
        std::string("61896 (2/40 pings (5%)"), std::string(km), std::string("evidence, not proof"),
        std::string("3 candidates remain untested.")}) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing \"" << part << "\" in: " << text;
  }
  // A near candidate not tested yet says so; one paragraph, no line breaks.
  const std::string one = verdict_text(compute_verdict({{ours}, catalogue(), 3, 100}));
  EXPECT_NE(one.find("Ambiguous: one candidate answered"), std::string::npos) << one;
  EXPECT_NE(one.find("(not tested yet)"), std::string::npos) << one;
  EXPECT_EQ(one.find('\n'), std::string::npos);
  const std::string ok = verdict_text(compute_verdict({{tested("61895", 4)}, catalogue(), 0, 100}));
  EXPECT_EQ(ok.rfind("Identified: 61895 is our satellite.", 0), 0u) << ok;
  EXPECT_NE(ok.find("within 100.0 km"), std::string::npos) << ok;
}

TEST(VerdictCost, SixtyCandidatesWithThreePassesEachStayWellUnderASecond) {
  // The daemon may compute the verdict after every finalization. Sixty catalogue orbits (the
  // launch's sixteen, each also as three copies a few degrees further along), two candidates that
  // answered in three 10-minute passes each: ~2 x 3 x 62 x 60 positions.
  std::vector<CatalogueOrbit> cat;
  for (int shift = 0; shift < 4; ++shift) {
    for (const auto& [id, lines] : launch()) {
      if (cat.size() == 60) break;
      std::string l2 = lines.line2;
      if (shift > 0) {
        char ma[9];
        std::snprintf(ma, sizeof ma, "%8.4f", std::fmod(std::stod(l2.substr(43, 8)) + 3.0 * shift, 360.0));
        l2.replace(43, 8, ma);
      }
      cat.push_back({std::to_string(shift) + id, lines.line1, l2});
    }
  }
  ASSERT_EQ(cat.size(), 60u);
  std::vector<CandidateEvidence> evidence;
  for (const char* id : {"61894", "61899"}) {
    CandidateEvidence c = tested(id, 3);
    c.norad_id = std::string("0") + id;
    c.passes = {pass("a", kAos, kAos + 600, 40, 3), pass("b", kAos + 5800, kAos + 6400, 40, 1),
                pass("c", kAos + 11600, kAos + 12200, 40, 2)};
    evidence.push_back(c);
  }
  const auto start = std::chrono::steady_clock::now();
  const Verdict v = compute_verdict({evidence, cat, 0, 100});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(v.verdict, "ambiguous");
  for (const AnsweredCandidate& a : v.answered) EXPECT_TRUE(a.unchecked.empty());
  EXPECT_LT(seconds, 0.25);
  std::printf("verdict of 60 candidates, 2 answered in 3 passes: %.4f s\n", seconds);
}

}  // namespace
}  // namespace tle
