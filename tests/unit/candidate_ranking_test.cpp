// Ranking of candidates against the operator's reference orbit: the comparison itself, the pick
// order it gives `pick_next` (on a fake clock, against a real redis-server and the Space-Track
// fake), the fall-back to catalogue order when the reference cannot be used, and the opt-in stop
// once a candidate answered.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_spacetrack_service.hpp"
#include "functions/blob_manager.hpp"
#include "functions/candidate_ranking.hpp"
#include "functions/mcs_api_client.hpp"
#include "functions/redis_state.hpp"
#include "functions/reference_fixes.hpp"
#include "functions/spacetrack_client.hpp"
#include "functions/state_machine.hpp"
#include "functions/tle_utils.hpp"
#include "platform/earth_frame.hpp"
#include "platform/element_set.hpp"
#include "platform/json_text.hpp"
#include "platform/sgp4.hpp"
#include "platform/timestamps.hpp"
#include "support/activity_log.hpp"
#include "support/driver_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/published_elements.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using testing::FakeClock;
using testing::FakeSpaceTrackObject;
using testing::FakeSpaceTrackService;

using namespace testing::published;

const TimePoint kNow = TimePoint(std::chrono::seconds(1731801600));  // 2024-11-17T00:00:00Z
double now_unix() {
  return unix_seconds(kNow);
}

// Line 2 with the mean anomaly moved by `degrees` and the check digit repaired.
std::string shift_mean_anomaly(const std::string& line2, double degrees) {
  const double m = std::stod(line2.substr(43, 8)) + degrees;
  char field[16];
  std::snprintf(field, sizeof field, "%8.4f", m);
  return fix_tle_checksum(line2.substr(0, 43) + field + line2.substr(51));
}

using testing::obj;

// A test object as the ranking sees it (its name is its NORAD ID).
json::Value candidate(const std::string& id, const std::string& line1, const std::string& line2) {
  return obj({{"NORAD_CAT_ID", id}, {"TLE_LINE0", "0 " + id}, {"TLE_LINE1", line1}, {"TLE_LINE2", line2}});
}

// ---------------------------------------------------------------------------------------------
// The comparison

TEST(ReferenceOrbit, RmsAndClosestApproachAreThoseOfTheMinuteSamplesOverTheSpan) {
  ReferenceSettings settings{kK1, kK2, 2.0};
  const ReferenceOrbit reference(settings, now_unix());
  EXPECT_EQ(reference.samples(), 121u);  // two hours at one-minute steps, both ends

  const orbit::Sgp4 ref_model(orbit::parse_element_set(kK1, kK2));
  const orbit::Sgp4 cand(orbit::parse_element_set(kA1, kA2));
  double sum = 0, closest = 1e300;
  for (int k = -60; k <= 60; ++k) {
    const double t = now_unix() + k * 60.0;
    const auto a = ref_model.at(ref_model.minutes_since_epoch(t)).r_km;
    const auto b = cand.at(cand.minutes_since_epoch(t)).r_km;
    const double d = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    sum += d * d;
    closest = std::min(closest, d);
  }
  const OrbitComparison c = reference.compare(cand);
  EXPECT_NEAR(c.rms_km, std::sqrt(sum / 121.0), 1e-9);
  EXPECT_NEAR(c.closest_km, closest, 1e-9);
  EXPECT_GT(c.rms_km, c.closest_km);

  // The reference against itself is 0; against a copy 0.1 degree further along its orbit, the RMS is
  // close to that arc, 0.1 degree of a 7,000 km radius (about 12 km).
  EXPECT_EQ(reference.compare(ref_model).rms_km, 0.0);
  const orbit::Sgp4 ahead(orbit::parse_element_set(kK1, shift_mean_anomaly(kK2, 0.1)));
  EXPECT_NEAR(reference.compare(ahead).rms_km, 0.1 * M_PI / 180 * 7080, 1.5);
}

TEST(ReferenceOrbit, UnusableReferencesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    Record config;
    std::string reason;
  };
  const std::string bad_digit = std::string(kK1).substr(0, 68) + "0";
  const std::vector<Case> cases = {
      {"only line 1", {{REFERENCE_LINE1_FIELD, kK1}}, "only reference_tle_line1 is set"},
      {"only line 2, line 1 blank",
       {{REFERENCE_LINE1_FIELD, "  "}, {REFERENCE_LINE2_FIELD, kK2}},
       "only reference_tle_line2 is set"},
      {"wrong check digit",
       {{REFERENCE_LINE1_FIELD, bad_digit}, {REFERENCE_LINE2_FIELD, kK2}},
       "reference_tle_line1 has check digit 0, its data give 4"},
      {"short line",
       {{REFERENCE_LINE1_FIELD, kK1}, {REFERENCE_LINE2_FIELD, "2 61903  97.4738"}},
       "reference_tle_line2 is not an element line"},
      {"lines of two objects",
       {{REFERENCE_LINE1_FIELD, kK1}, {REFERENCE_LINE2_FIELD, kA2}},
       "different objects"},
      {"deep space",
       {{REFERENCE_LINE1_FIELD, kGeo1}, {REFERENCE_LINE2_FIELD, kGeo2}},
       "Deep-space element set"},
      {"span zero",
       {{REFERENCE_LINE1_FIELD, kK1}, {REFERENCE_LINE2_FIELD, kK2}, {REFERENCE_SPAN_FIELD, "0"}},
       "reference_span_hours must be a number of hours from 1 minute to 240 hours, not '0'"},
      {"span words",
       {{REFERENCE_LINE1_FIELD, kK1}, {REFERENCE_LINE2_FIELD, kK2}, {REFERENCE_SPAN_FIELD, "a day"}},
       "not 'a day'"},
      {"span too long",
       {{REFERENCE_LINE1_FIELD, kK1}, {REFERENCE_LINE2_FIELD, kK2}, {REFERENCE_SPAN_FIELD, "241"}},
       "not '241'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const auto settings = ReferenceSettings::from_config(c.config);
      ASSERT_TRUE(settings.has_value());
      ReferenceOrbit reference(*settings, now_unix());
      ADD_FAILURE() << "accepted";
    } catch (const ReferenceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // No lines, or empty ones: no ranking at all. A span alone changes nothing.
  EXPECT_FALSE(ReferenceSettings::from_config(Record{}).has_value());
  EXPECT_FALSE(
      ReferenceSettings::from_config(
          Record{{REFERENCE_LINE1_FIELD, ""}, {REFERENCE_LINE2_FIELD, ""}, {REFERENCE_SPAN_FIELD, "x"}})
          .has_value());
  EXPECT_EQ(
      ReferenceSettings::from_config(
          Record{{REFERENCE_LINE1_FIELD, kK1}, {REFERENCE_LINE2_FIELD, kK2}, {REFERENCE_SPAN_FIELD, " 6.5 "}})
          ->span_hours,
      6.5);
}

TEST(ReferenceOrbit, AReferenceThatDecaysWithinTheSpanIsRefused) {
  // 2024-205R five years after its epoch, with a drag term that has it decayed long before.
  ReferenceSettings settings{kR1, kR2, 24.0};
  try {
    ReferenceOrbit reference(settings, now_unix() + 5 * 365.25 * 86400);
    FAIL() << "accepted";
  } catch (const ReferenceError& e) {
    EXPECT_NE(std::string(e.what()).find("the orbit model gives no position"), std::string::npos) << e.what();
  }
}

TEST(CandidateRanking, RankedByRmsThenTheUnrankedInCatalogueOrder) {
  json::Value a = candidate("61894", kA1, kA2);
  json::Value geo = candidate("43700", kGeo1, kGeo2);
  json::Value c = candidate("61896", kC1, kC2);
  json::Value nolines = obj({{"NORAD_CAT_ID", "70000"}});
  json::Value garbled = candidate("70001", "1 garbled", kC2);
  json::Value k = candidate("61903", kK1, kK2);
  const ReferenceOrbit reference(ReferenceSettings{kK1, shift_mean_anomaly(kK2, 0.05), 24.0}, now_unix());

  const CandidateRanking r = rank_candidates(reference, {&a, &geo, &c, &nolines, &garbled, &k});
  ASSERT_EQ(r.order.size(), 6u);
  EXPECT_EQ(r.ranked, 3u);
  EXPECT_EQ(r.deep_space, 1u);
  std::vector<std::string> ids;
  for (const auto& e : r.order) ids.push_back(e.norad_id);
  EXPECT_EQ(ids[0], "61903");
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 3, ids.end()),
            (std::vector<std::string>{"43700", "70000", "70001"}));
  EXPECT_LT(r.order[0].comparison->rms_km, 10.0);
  EXPECT_LE(r.order[1].comparison->rms_km, r.order[2].comparison->rms_km);
  EXPECT_EQ(r.order[0].object, &k);  // the catalogue's own objects, for the pick to change
  EXPECT_TRUE(r.order[3].deep_space);
  EXPECT_EQ(r.order[4].note, "no TLE lines");
  EXPECT_NE(r.order[5].note.find("Not element line 1"), std::string::npos) << r.order[5].note;

  const json::Value data = r.summary(2);
  ASSERT_EQ(data.find("ranking")->as_array().size(), 2u);
  EXPECT_EQ(data.find("ranking")->as_array()[0].find("norad_id")->as_string(), "61903");
  EXPECT_EQ(*data.find("not_ranked"), json::Value(3));
  EXPECT_NE(data.find("note")->as_string().find("1 deep-space candidate not ranked"), std::string::npos);
}

TEST(CandidateRanking, ObjectsWithoutANoradIdAreNotRankedAndTheNextNamedIsNeverTheCurrentOne) {
  // An object without an ID but with the reference's own lines would come first; a repeat of K
  // (the catalogue holds 61903 twice) comes second with the same RMS.
  json::Value no_id = obj({{"TLE_LINE1", kK1}, {"TLE_LINE2", kK2}});
  json::Value number_id = obj({{"NORAD_CAT_ID", 61896}, {"TLE_LINE1", kC1}, {"TLE_LINE2", kC2}});
  json::Value k = candidate("61903", kK1, kK2);
  json::Value k_again = candidate("61903", kK1, kK2);
  json::Value a = candidate("61894", kA1, kA2);
  const ReferenceOrbit reference(ReferenceSettings{kK1, kK2, 24.0}, now_unix());

  const CandidateRanking r = rank_candidates(reference, {&no_id, &number_id, &k, &k_again, &a});
  EXPECT_EQ(r.ranked, 3u);
  ASSERT_EQ(r.order.size(), 5u);
  EXPECT_EQ(r.order[0].object, &k);
  EXPECT_EQ(r.order[1].object, &k_again);
  EXPECT_EQ(r.order[2].object, &a);
  EXPECT_EQ(r.order[3].object, &no_id);
  EXPECT_EQ(r.order[3].why, NotRanked::no_id);
  EXPECT_EQ(r.order[4].object, &number_id);  // an ID that is not text is no ID
  EXPECT_EQ(r.count(NotRanked::no_id), 2u);

  ASSERT_NE(r.next_after("61903"), nullptr);
  EXPECT_EQ(r.next_after("61903")->object, &a);
  // Only repeats and objects without an ID after the current one: nothing to name.
  const CandidateRanking twins = rank_candidates(reference, {&k, &no_id, &k_again});
  EXPECT_EQ(twins.next_after("61903"), nullptr);
}

TEST(CandidateRanking, TheCandidatesLeftOutAreCountedByReason) {
  json::Value a = candidate("61894", kA1, kA2);
  json::Value geo = candidate("43700", kGeo1, kGeo2);
  json::Value geo2 = candidate("43701", kGeo1, kGeo2);
  json::Value nolines = obj({{"NORAD_CAT_ID", "70000"}});
  json::Value garbled = candidate("70001", "1 garbled", kC2);
  json::Value no_id = obj({{"TLE_LINE1", kA1}, {"TLE_LINE2", kA2}});
  const ReferenceOrbit reference(ReferenceSettings{kK1, kK2, 24.0}, now_unix());
  const CandidateRanking r = rank_candidates(reference, {&a, &geo, &nolines, &geo2, &garbled, &no_id});
  EXPECT_EQ(r.not_ranked_reasons(),
            "1 without a NORAD_CAT_ID, 1 without TLE lines, 1 with lines that do not read as an element set, "
            "2 deep-space (the propagator covers near-Earth orbits only)");
  for (const RankedCandidate& c : r.order) EXPECT_EQ(c.why.has_value(), !c.comparison.has_value());
  EXPECT_EQ(rank_candidates(reference, {&a}).not_ranked_reasons(), "");
}

// Line 2 with the inclination moved by `degrees` and the check digit repaired.
std::string shift_inclination(const std::string& line2, double degrees) {
  const double i = std::stod(line2.substr(8, 8)) + degrees;
  char field[16];
  std::snprintf(field, sizeof field, "%8.4f", i);
  return fix_tle_checksum(line2.substr(0, 8) + field + line2.substr(16));
}

TEST(CandidateRanking, AnOrbitThatOnlyCrossesTheReferenceTrackRanksAfterOneThatStaysNearItAllAlong) {
  // Where closest approach and RMS disagree: a plane tilted by half a degree crosses the
  // reference's track (a close approach near the node) but strays far from it elsewhere; an orbit
  // 0.3 degree behind stays about as near all along. The likelier one is the one near all along.
  json::Value crossing = candidate("70010", kK1, shift_inclination(kK2, 0.5));
  json::Value along = candidate("70011", kK1, shift_mean_anomaly(kK2, 0.3));
  const ReferenceOrbit reference(ReferenceSettings{kK1, kK2, 24.0}, now_unix());

  const CandidateRanking r = rank_candidates(reference, {&crossing, &along}, RankBy::rms);
  ASSERT_EQ(r.ranked, 2u);
  EXPECT_EQ(r.order[0].norad_id, "70011");
  EXPECT_EQ(r.order[1].norad_id, "70010");
  // The pair is one where the two measures disagree.
  const OrbitComparison& c = *r.order[1].comparison;
  const OrbitComparison& a = *r.order[0].comparison;
  EXPECT_LT(c.closest_km, 2.0) << c.closest_km;
  EXPECT_NEAR(c.rms_km, 42.7, 1.0);
  EXPECT_NEAR(a.closest_km, 36.1, 1.0);
  EXPECT_NEAR(a.rms_km, 36.1, 1.0);
}

TEST(CandidateRanking, TheShapedDistanceForgivesAlongTrackErrorsMoreThanCrossTrackOnes) {
  // Two copies of K: one 6 km further along its orbit, one tilted by 0.03 degree (3.7 km across at
  // most, 2.6 km RMS). The plain RMS puts the tilted one first; a provider's orbit errs along the
  // track far more than across it, so the shaped distance puts the one along the track first.
  json::Value along = candidate("1", kK1, shift_mean_anomaly(kK2, 0.05));
  json::Value across = candidate("2", kK1, shift_inclination(kK2, 0.03));
  ReferenceSettings settings{kK1, kK2, 24.0};
  const ReferenceOrbit reference(settings, now_unix());
  const CandidateRanking by_rms = rank_candidates(reference, {&along, &across}, RankBy::rms);
  EXPECT_EQ(by_rms.order[0].norad_id, "2");
  EXPECT_LT(by_rms.order[0].comparison->rms_km, by_rms.order[1].comparison->rms_km);
  const CandidateRanking by_shape = rank_candidates(reference, {&along, &across}, RankBy::shaped);
  EXPECT_EQ(by_shape.order[0].norad_id, "1");
  EXPECT_LT(*by_shape.order[0].comparison->shaped, *by_shape.order[1].comparison->shaped);
  // Along the track the error grows with the time from the reference's epoch: the same 6 km weigh
  // less ten days on than one day on.
  const double later =
      *ReferenceOrbit(settings, now_unix() + 9 * 86400.0)
           .compare(orbit::Sgp4(orbit::parse_element_set(kK1, shift_mean_anomaly(kK2, 0.05))))
           .shaped;
  EXPECT_LT(later, *by_shape.order[0].comparison->shaped);
  // The reference against itself is 0 either way; the setting's reading.
  EXPECT_EQ(*reference.compare(orbit::Sgp4(orbit::parse_element_set(kK1, kK2))).shaped, 0.0);
  EXPECT_EQ(ReferenceSettings::from_config(Record{{REFERENCE_LINE1_FIELD, kK1},
                                                  {REFERENCE_LINE2_FIELD, kK2},
                                                  {REFERENCE_DISTANCE_FIELD, "shaped"}})
                ->rank_by,
            RankBy::shaped);
  EXPECT_EQ(ReferenceSettings::from_config(Record{{REFERENCE_LINE1_FIELD, kK1}, {REFERENCE_LINE2_FIELD, kK2}})
                ->rank_by,
            DEFAULT_RANK_BY);
  EXPECT_THROW(
      ReferenceSettings::from_config(Record{
          {REFERENCE_LINE1_FIELD, kK1}, {REFERENCE_LINE2_FIELD, kK2}, {REFERENCE_DISTANCE_FIELD, "km"}}),
      ReferenceError);
}

// Line 2 with the mean motion moved by `rev_day` and the check digit repaired.
std::string shift_mean_motion(const std::string& line2, double rev_day) {
  const double n = std::stod(line2.substr(52, 11)) + rev_day;
  char field[16];
  std::snprintf(field, sizeof field, "%11.8f", n);
  return fix_tle_checksum(line2.substr(0, 52) + field + line2.substr(63));
}

TEST(CandidateRanking, TheDriftDistanceTellsAProviderErrorFromAnotherObjectsDrift) {
  // Five days after the reference's epoch. Ours: the reference with one sigma of mean-motion error
  // (1e-4 rev/day), about 22 km along the track all day. Another object of the launch: its
  // separation changed its mean motion by 1e-3 rev/day, and it passes the reference at the span's
  // centre, drifting 43 km a day: a smaller RMS over the day (about 12 km) than ours. The plain RMS
  // puts the other object first; the drift distance sees an offset and drift that one sigma of
  // mean motion makes, against a drift that no likely error of the reference makes.
  const double centre = orbit::parse_element_set(kK1, kK2).epoch_unix + 5 * 86400.0;
  json::Value ours = candidate("1", kK1, shift_mean_motion(kK2, 1e-4));
  json::Value other =
      candidate("2", kK1, shift_mean_anomaly(shift_mean_motion(kK2, 1e-3), -360.0 * 1e-3 * 5));
  ReferenceSettings settings{kK1, kK2, 24.0};
  const ReferenceOrbit reference(settings, centre);
  const CandidateRanking by_rms = rank_candidates(reference, {&ours, &other}, RankBy::rms);
  ASSERT_EQ(by_rms.ranked, 2u);
  EXPECT_EQ(by_rms.order[0].norad_id, "2");
  EXPECT_NEAR(by_rms.order[0].comparison->rms_km, 12.5, 3.0);
  EXPECT_NEAR(by_rms.order[1].comparison->rms_km, 22.0, 3.0);
  const CandidateRanking by_drift = rank_candidates(reference, {&ours, &other}, RankBy::drift);
  EXPECT_EQ(by_drift.order[0].norad_id, "1");
  EXPECT_LT(*by_drift.order[0].comparison->drift, 1.5) << "ours: within the reference's error";
  EXPECT_GT(*by_drift.order[1].comparison->drift, 3.0) << "the other: a drift the error does not make";
  // The reference against itself is 0; the setting reads "drift".
  EXPECT_NEAR(*reference.compare(orbit::Sgp4(orbit::parse_element_set(kK1, kK2))).drift, 0.0, 1e-6);
  EXPECT_EQ(ReferenceSettings::from_config(Record{{REFERENCE_LINE1_FIELD, kK1},
                                                  {REFERENCE_LINE2_FIELD, kK2},
                                                  {REFERENCE_DISTANCE_FIELD, "drift"}})
                ->rank_by,
            RankBy::drift);
}

TEST(CandidateRanking, AgainstGpsFixesTheDriftDistanceForgivesTheCommonAlongTrackError) {
  // Three fixes of K within 40 minutes. Ours: K's published set 3 km ahead along the track (a set
  // used days from its epoch). The other: 0.6 km off K's plane (0.005 degree of inclination), on
  // the track otherwise. The RMS puts the other first; the drift distance forgives the along-track
  // error common to the fixes and weighs the cross-track 0.6 km by the 0.1 km a published set errs
  // across, so ours comes first.
  const orbit::Sgp4 k(orbit::parse_element_set(kK1, kK2));
  std::vector<GpsFix> fixes;
  for (const double minutes : {0.0, 20.0, 40.0}) {
    const double t = now_unix() + minutes * 60.0;
    fixes.push_back({t, orbit::teme_to_ecef(k.at(k.minutes_since_epoch(t)).r_km, t), ""});
  }
  const ReferenceFixes fix_reference(fixes);
  json::Value ours = candidate("1", kK1, shift_mean_anomaly(kK2, 0.025));
  json::Value other = candidate("2", kK1, shift_inclination(kK2, 0.005));
  const CandidateRanking by_rms = rank_candidates(fix_reference, {&ours, &other}, RankBy::rms);
  EXPECT_EQ(by_rms.order[0].norad_id, "2");
  EXPECT_NEAR(by_rms.order[1].comparison->rms_km, 3.0, 0.3);
  const CandidateRanking by_drift = rank_candidates(fix_reference, {&ours, &other}, RankBy::drift);
  EXPECT_EQ(by_drift.order[0].norad_id, "1");
  EXPECT_LT(*by_drift.order[0].comparison->drift, 1.0);
  EXPECT_GT(*by_drift.order[1].comparison->drift, 2.0);
  // K itself: 0 either way.
  const OrbitComparison exact = fix_reference.compare(orbit::Sgp4(orbit::parse_element_set(kK1, kK2)));
  EXPECT_LT(exact.rms_km, 1e-6);
  EXPECT_LT(*exact.drift, 1e-4);
}

// ---------------------------------------------------------------------------------------------
// The pick

using Entry = testing::ActivityEntry;

// The driver without its MCS: the pick never contacts it.
class RankedPickTest : public testing::DriverTest {
 protected:
  RankedPickTest() : DriverTest(kNow) {}

  // The catalogue: a tested object, then A, GEO, C, one without lines, K; Space-Track still lists
  // every one as UNKNOWN with the same lines.
  void write_launch_catalogue() {
    const json::Array objects = {
        obj({{"NORAD_CAT_ID", "61901"}, {"TLE_LINE1", kH1}, {"TLE_LINE2", kH2}, {"tested", true}}),
        candidate("61894", kA1, kA2),
        candidate("43700", kGeo1, kGeo2),
        candidate("61896", kC1, kC2),
        obj({{"NORAD_CAT_ID", "70000"}}),
        candidate("61903", kK1, kK2),
    };
    for (const auto& o : objects) {
      FakeSpaceTrackObject st;
      if (const json::Value* l1 = o.find("TLE_LINE1")) {
        st.tle_line0 = "0 OBJECT";
        st.tle_line1 = l1->as_string();
        st.tle_line2 = o.find("TLE_LINE2")->as_string();
      }
      st_fake_->set_object(o.find("NORAD_CAT_ID")->as_string(), st);
    }
    write_catalogue(objects);
  }
  void set_reference(const std::string& line1, const std::string& line2) {
    server().cli({"HSET", "tle_auto:config", REFERENCE_LINE1_FIELD, line1, REFERENCE_LINE2_FIELD, line2});
  }
};

TEST_F(RankedPickTest, WithoutAReferenceThePickKeepsCatalogueOrderAndItsEntries) {
  for (const bool empty_fields : {false, true}) {
    SCOPED_TRACE(empty_fields ? "fields present and empty" : "fields absent");
    server().flushall();
    write_launch_catalogue();
    if (empty_fields) set_reference("", "");
    peer()._state_pick_next();
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Picked next object: NORAD 61894", "State -> update_tle"}));
    EXPECT_EQ(field("tle_auto:current", "norad_id"), "61894");
    EXPECT_EQ(field("tle_auto:next", "norad_id"), "43700");
  }
}

TEST_F(RankedPickTest, TheCandidateClosestToTheReferenceIsPickedAndTheSecondNamedNext) {
  write_launch_catalogue();
  // The operator's orbit of K: its own set 0.05 degree along the orbit (about 6 km off).
  set_reference(kK1, shift_mean_anomaly(kK2, 0.05));
  peer()._state_pick_next();

  const std::vector<Entry> log = activity();
  ASSERT_EQ(log.size(), 3u) << messages().back();
  EXPECT_EQ(log[0].level, "info");
  const json::Array& first = log[0].data.find("ranking")->as_array();
  ASSERT_EQ(first.size(), 3u);  // A, C and K; the tested one, GEO and the one without lines are not ranked
  const double rms = first[0].find("rms_km")->as_double();
  EXPECT_EQ(log[0].message, fmt::format("Ranked 3 candidates against the reference orbit: NORAD 61903 first "
                                        "(RMS {:.1f} km)",
                                        rms));
  EXPECT_GT(rms, 3.0);
  EXPECT_LT(rms, 9.0);
  EXPECT_LE(first[1].find("rms_km")->as_double(), first[2].find("rms_km")->as_double());
  EXPECT_EQ(*log[0].data.find("not_ranked"), json::Value(2));
  EXPECT_NE(log[0].data.find("note")->as_string().find("deep-space"), std::string::npos);
  EXPECT_EQ(*log[0].data.find("span_hours"), json::Value(24.0));
  EXPECT_EQ(log[1].message, "Picked next object: NORAD 61903");
  EXPECT_EQ(log[2].message, "State -> update_tle");

  EXPECT_EQ(field("tle_auto:current", "norad_id"), "61903");
  EXPECT_EQ(field("tle_auto:current", "tle_line1"), kK1);
  EXPECT_EQ(field("tle_auto:next", "norad_id"), first[1].find("norad_id")->as_string());
  EXPECT_EQ(st_fake_->query_count(), 1);  // only the picked candidate is looked up
}

TEST_F(RankedPickTest, ARepeatedIdOrAnObjectWithoutIdNeitherBlocksThePickNorIsNamedNext) {
  // The ranking would put each of these right beside K (the same lines): first or second.
  struct Case {
    const char* what;
    json::Value odd;
  };
  const std::vector<Case> cases = {
      {"K twice in the catalogue", candidate("61903", kK1, kK2)},
      {"an object without NORAD_CAT_ID with K's lines", obj({{"TLE_LINE1", kK1}, {"TLE_LINE2", kK2}})},
  };
  for (const Case& c : cases) {
    for (const bool odd_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (odd_first ? ", before K" : ", after K"));
      server().flushall();
      json::Array objects = {candidate("61894", kA1, kA2)};
      if (odd_first) objects.push_back(c.odd);
      objects.push_back(candidate("61903", kK1, kK2));
      if (!odd_first) objects.push_back(c.odd);
      for (const char* id : {"61894", "61903"}) {
        FakeSpaceTrackObject st;
        st.tle_line0 = "0 OBJECT";
        st.tle_line1 = id == std::string("61894") ? kA1 : kK1;
        st.tle_line2 = id == std::string("61894") ? kA2 : kK2;
        st_fake_->set_object(id, st);
      }
      write_catalogue(objects);
      set_reference(kK1, shift_mean_anomaly(kK2, 0.05));
      peer()._state_pick_next();
      EXPECT_EQ(server().get("tle_auto:state"), "update_tle") << messages().back();
      EXPECT_EQ(field("tle_auto:current", "norad_id"), "61903");
      EXPECT_EQ(field("tle_auto:next", "norad_id"), "61894");
    }
  }
}

TEST_F(RankedPickTest, GpsFixesTakePrecedenceOverTheReferenceSetAndNameTheirFirstInTheEntry) {
  // Fixes of K around now (its own set, Earth-fixed); the reference set is A's.
  const orbit::Sgp4 k(orbit::parse_element_set(kK1, kK2));
  std::vector<GpsFix> fixes;
  for (const int minutes : {-30, 0, 25}) {
    const double t = now_unix() + minutes * 60.0;
    fixes.push_back({t, orbit::teme_to_ecef(k.at(k.minutes_since_epoch(t)).r_km, t),
                     iso_seconds_z(kNow + std::chrono::minutes(minutes))});
  }
  write_launch_catalogue();
  set_reference(kA1, kA2);
  server().set("tle_auto:reference_fixes", fixes_to_stored(fixes, "fixes.csv"));
  peer()._state_pick_next();
  const std::vector<Entry> log = activity();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(messages());
  EXPECT_EQ(log[0].level, "info");
  EXPECT_EQ(log[0].message,
            "Ranked 3 candidates against the reference fixes: NORAD 61903 first (RMS 0.0 km)");
  EXPECT_EQ(*log[0].data.find("fixes"), json::Value(3));
  EXPECT_EQ(*log[0].data.find("not_ranked"), json::Value(2));
  EXPECT_EQ(log[1].message, "Picked next object: NORAD 61903");
  EXPECT_EQ(field("tle_auto:current", "norad_id"), "61903");

  // Fixes that cannot be read: said at level error, and the reference set ranks (A first).
  server().flushall();
  write_launch_catalogue();
  set_reference(kA1, kA2);
  server().set("tle_auto:reference_fixes", R"({"fixes": [{"time": "yesterday"}]})");
  peer()._state_pick_next();
  const std::vector<Entry> broken = activity();
  ASSERT_EQ(broken.size(), 4u);
  EXPECT_EQ(broken[0].level, "error");
  EXPECT_EQ(broken[0].message.rfind("Reference fixes not usable: the stored fixes", 0), 0u)
      << broken[0].message;
  EXPECT_EQ(broken[1].message.rfind("Ranked 3 candidates against the reference orbit: NORAD 61894 first", 0),
            0u);
  EXPECT_EQ(field("tle_auto:current", "norad_id"), "61894");
}

TEST_F(RankedPickTest, WhenNoCandidateIsAsCloseAsTrueMatchesTheRankingEntryIsAWarning) {
  // Ours (K) not catalogued yet: A and C are hundreds of km from the reference.
  const json::Array objects = {candidate("61894", kA1, kA2), candidate("61896", kC1, kC2)};
  for (const auto& o : objects) {
    FakeSpaceTrackObject st;
    st.tle_line0 = "0 OBJECT";
    st.tle_line1 = o.find("TLE_LINE1")->as_string();
    st.tle_line2 = o.find("TLE_LINE2")->as_string();
    st_fake_->set_object(o.find("NORAD_CAT_ID")->as_string(), st);
  }
  write_catalogue(objects);
  set_reference(kK1, kK2);
  peer()._state_pick_next();
  const std::vector<Entry> log = activity();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(messages());
  EXPECT_EQ(log[0].level, "warn");
  const double rms = log[0].data.find("ranking")->as_array()[0].find("rms_km")->as_double();
  EXPECT_GT(rms, NOTHING_MATCHES_RMS_KM);
  EXPECT_EQ(
      log[0].message,
      fmt::format("Ranked 2 candidates against the reference orbit: NORAD {} first (RMS {:.1f} km), but no "
                  "candidate is as close as true matches are (under 250 km): our object may not be in the "
                  "catalogue yet; run tle-ctl catalogue --launch again",
                  log[0].data.find("ranking")->as_array()[0].find("norad_id")->as_string(), rms));
  EXPECT_EQ(*log[0].data.find("nothing_matches_over_km"), json::Value(NOTHING_MATCHES_RMS_KM));
  EXPECT_EQ(log[1].message.rfind("Picked next object: NORAD ", 0), 0u);  // the pick goes on, ranked
}

TEST_F(RankedPickTest, AnUnusableReferenceIsReportedAndThePickFallsBackToCatalogueOrder) {
  struct Case {
    std::string line1, line2, span, reason;
  };
  const std::vector<Case> cases = {
      {kK1, "", "", "only reference_tle_line1 is set"},
      {kGeo1, kGeo2, "", "Deep-space element set"},
      {kK1, kK2, "-3", "reference_span_hours must be"},
      {std::string(kK1).substr(0, 68) + "1", kK2, "", "check digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    server().flushall();
    write_launch_catalogue();
    set_reference(c.line1, c.line2);
    if (!c.span.empty()) server().cli({"HSET", "tle_auto:config", REFERENCE_SPAN_FIELD, c.span});
    peer()._state_pick_next();
    const std::vector<Entry> log = activity();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].level, "error");
    EXPECT_EQ(
        log[0].message.rfind("Reference orbit not usable, candidates are taken in catalogue order: ", 0), 0u)
        << log[0].message;
    EXPECT_NE(log[0].message.find(c.reason), std::string::npos) << log[0].message;
    EXPECT_EQ(log[1].message, "Picked next object: NORAD 61894");
    EXPECT_EQ(field("tle_auto:next", "norad_id"), "43700");
  }
}

TEST_F(RankedPickTest, WithNothingLeftToTestTheReferenceIsNotLookedAt) {
  testing::write_text(dir_ / "all_objects.json", R"([{"NORAD_CAT_ID": "61901", "tested": true}])");
  set_reference("not a line", "");
  peer()._state_pick_next();
  EXPECT_EQ(messages(), (std::vector<std::string>{"All objects have been tested! Automation complete.",
                                                  "State -> completed"}));
}

TEST_F(RankedPickTest, NoCandidateWithUsableLinesKeepsCatalogueOrderWithAWarning) {
  const json::Array objects = {obj({{"NORAD_CAT_ID", "70000"}}), candidate("43700", kGeo1, kGeo2)};
  write_catalogue(objects);
  st_fake_->set_object("70000", FakeSpaceTrackObject{});
  set_reference(kK1, kK2);
  peer()._state_pick_next();
  const std::vector<Entry> log = activity();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].level, "warn");
  EXPECT_EQ(
      log[0].message,
      "No candidate could be ranked against the reference orbit (2 without usable element lines): catalogue "
      "order kept");
  EXPECT_EQ(log[1].message, "Picked next object: NORAD 70000");
  EXPECT_EQ(field("tle_auto:next", "norad_id"), "43700");
}

// ---------------------------------------------------------------------------------------------
// Stop once identified

TEST_F(RankedPickTest, StopOnSuccessEndsTheCampaignOnlyAfterAnAnswerAndOnlyWhenSetToOne) {
  struct Case {
    const char* setting;  // nullptr: absent
    const char* rx;
    bool stops;
  };
  for (const Case& c :
       std::vector<Case>{{"1", "2", true}, {"1", "0", false}, {nullptr, "2", false}, {"yes", "2", false}}) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "absent") + " rx=" + c.rx);
    server().flushall();
    write_launch_catalogue();
    if (c.setting) server().cli({"HSET", "tle_auto:config", "stop_on_success", c.setting});
    server().cli({"HSET", "tle_auto:current", "norad_id", "61896", "tle_line1", kC1, "tle_line2", kC2,
                  "passes_done", "3", "tx_count", "30", "rx_count", c.rx});
    peer()._state_finalize();
    const std::vector<Entry> log = activity();
    if (c.stops) {
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[log.size() - 2].message,
                "NORAD 61896 answered: satellite identified, campaign stopped (stop_on_success)");
      EXPECT_EQ(log.back().message, "State -> completed");
      EXPECT_EQ(server().get("tle_auto:state"), "completed");
      // The completion entry does not claim that every object was tested.
      BlobManager catalogue(blob_path().string());
      catalogue.load();
      const long long untested = catalogue.get_progress().remaining;
      ASSERT_GT(untested, 0);
      peer()._state_completed();
      EXPECT_THAT(messages(),
                  ::testing::Contains(fmt::format(
                      "Campaign ended with {} objects untested. Automation complete!", untested)));
      EXPECT_THAT(messages(),
                  ::testing::Not(::testing::Contains("All objects have been tested. Automation complete!")));
    } else {
      EXPECT_EQ(log.back().message, "State -> pick_next");
    }
    EXPECT_EQ(field("tle_auto:previous", "norad_id"), "61896");
  }
}

TEST_F(RankedPickTest, StopOnSuccessIsStillMadeWhenTheFinalizingTurnFailedBeforeTheStateChange) {
  // The turn recorded the result and cleared the candidate, then failed: the retried turn finds no
  // candidate and must still stop on the recorded success.
  server().cli({"HSET", "tle_auto:config", "stop_on_success", "1"});
  server().cli({"HSET", "tle_auto:previous", "norad_id", "61896", "success", "true"});
  peer()._state_finalize();
  EXPECT_EQ(server().get("tle_auto:state"), "completed");
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"NORAD 61896 answered: satellite identified, campaign stopped "
                                      "(stop_on_success)",
                                      "State -> completed"}));
  // Without the setting the design's way back to the pick stands.
  server().flushall();
  server().cli({"HSET", "tle_auto:previous", "norad_id", "61896", "success", "true"});
  peer()._state_finalize();
  EXPECT_EQ(server().get("tle_auto:state"), "pick_next");
}

}  // namespace
}  // namespace tle
