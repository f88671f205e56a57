// Ranking of candidates against the operator's own orbit of its satellite (the reference element
// set: the launch provider's post-deployment set, or one made from the satellite's own GPS). Each
// candidate's element set and the reference are propagated over a span centred on now, at 1-minute
// steps; the candidate whose positions differ least from the reference's, by the RMS of the
// differences, is the likeliest to be ours. Off unless the configuration holds a reference set.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/record.hpp"
#include "platform/sgp4.hpp"

namespace tle {

// Optional fields of `tle_auto:config`; never seeded with defaults.
inline constexpr const char* REFERENCE_LINE1_FIELD = "reference_tle_line1";
inline constexpr const char* REFERENCE_LINE2_FIELD = "reference_tle_line2";
inline constexpr const char* REFERENCE_SPAN_FIELD = "reference_span_hours";
// How the candidates are ordered against a reference element set: "shaped" (the distance weighed
// by the reference's error, see ReferenceErrorModel), "drift" (the along-track offset and drift
// weighed as a whole, see OrbitComparison::drift) or "rms" (the plain RMS); absent or empty: the
// default below.
inline constexpr const char* REFERENCE_DISTANCE_FIELD = "reference_distance";
inline constexpr double DEFAULT_REFERENCE_SPAN_HOURS = 24.0;
// Ten days: a longer span is a typing slip rather than a wish (and would slow every pick).
inline constexpr double MAX_REFERENCE_SPAN_HOURS = 240.0;

// A best candidate farther than this from the reference element set (RMS over the span) is
// farther than true matches are: most likely our object is not in the catalogue yet. From the
// honest launch model with the catalogue's own error (bench/deployment_bench, 3 x 200 launches,
// seeds 1 to 3): the true pair's RMS reached at most 201.9 km (median 34-42 km, 90th percentile
// 98-116 km), rounded up to the next 50 km. A reference without a drag term drifts further (up to
// 411 km in the same launches): with such a reference the warning can come although ours is listed.
inline constexpr double NOTHING_MATCHES_RMS_KM = 250.0;

// A reference that cannot be used: what is wrong, in words for the operator.
struct ReferenceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The order of a ranking: by plain RMS, by the distance shaped like the reference's error, or by
// the distance that weighs the along-track offset and drift over the whole span.
enum class RankBy { rms, shaped, drift };
// "rms", "shaped", "drift".
const char* rank_by_name(RankBy by);
// reference_distance absent or empty. The rule, set before the drift distance was first measured:
// drift becomes the default only if, on the honest launch model with a provider element set, it
// puts ours in the first three more often than the shaped distance and at a median place no worse,
// in both draws of the benchmark (bench/deployment_table.sh build 200, and the same with --seed 2);
// otherwise the shaped distance stays the default and drift is an option.
// Measured (honest model with the catalogue's own error, 200 launches a draw; in the first three,
// median place): drift 80.5% and 2, 77.0% and 2 (seeds 1, 2; 79.5% and 2 with seed 3), shaped
// 55.5% and 3, 48.5% and 4 (56.5% and 3), plain RMS 55.0% and 3, 47.5% and 4 (50.0% and 3.5): drift
// is the default. Where the reference errs otherwise than ReferenceErrorModel says (the original
// model: 3 km across the track, 1e-5 rev/day) the plain RMS does better (93% first against drift's
// 74-78% and shaped's 54-57%): set reference_distance "rms" for a reference known to be that good.
inline constexpr RankBy DEFAULT_RANK_BY = RankBy::drift;
// Against GPS fixes the order is the plain RMS whatever reference_distance says. The rule, set
// before the drift distance against fixes was first measured: the fixes are ordered by it under
// reference_distance drift (and absent) only if, on the honest launch model, it puts ours first
// more often than the RMS does in both draws (seeds 1 and 2 of bench/deployment_table.sh build
// 200); otherwise they stay ordered by RMS. Measured: 74.5% and 76.0% first against the RMS's 75.5%
// and 74.5% (72.5% against 76.0% with seed 3): the fixes stay ordered by RMS, and the drift
// distance against fixes is computed for the benchmark's table only.

// The reference element set's error, 1 sigma, as a provider's orbit has it: a position error at its
// epoch, and errors of mean motion and drag term that make the along-track error grow with the time
// from the epoch. From these the ranking gets, at each time of the span, the covariance of the
// reference's position error (the epoch's, plus the displacement that each of the two errors
// makes, propagated with the reference's own model), and weighs each position difference by it
// (a Mahalanobis distance, as conjunction screening uses). The values are those of the honest
// launch model (tools/tle-sim/deployment: 2 km along, 1 km across, 1e-4 rev/day) with 1 km
// radially and a drag-term error of about the spread of a real launch's objects (2024-205:
// 6.4e-4 to 1.12e-3).
struct ReferenceErrorModel {
  double radial_km = 1.0;
  double along_km = 2.0;
  double cross_km = 1.0;
  double mean_motion_rev_day = 1e-4;
  double bstar = 3e-4;  // 1/earth radii
  // The candidate's own published set errs too (the drift distance only): a public LEO element set
  // is good to about a kilometre along the track near its epoch and drifts 0.5-2 km a day from it.
  double catalogue_along_km = 1.0;
  double catalogue_drift_km_day = 1.0;
  // Its radial and cross-track error, an order of magnitude below the along-track one (the drift
  // distance against GPS fixes).
  double catalogue_radial_km = 0.1;
  double catalogue_cross_km = 0.1;
};

struct ReferenceSettings {
  ReferenceSettings() = default;
  ReferenceSettings(std::string l1, std::string l2, double span = DEFAULT_REFERENCE_SPAN_HOURS)
      : line1(std::move(l1)), line2(std::move(l2)), span_hours(span) {}

  std::string line1, line2;
  double span_hours = DEFAULT_REFERENCE_SPAN_HOURS;
  // The order (reference_distance); the error model is the shaped distance's.
  RankBy rank_by = DEFAULT_RANK_BY;
  ReferenceErrorModel error;

  // The fields of the configuration record (lines, span, reference_distance). Empty when neither line is set
  // (absent or the empty text): no ranking. ReferenceError when only one line is set, the span is not a
  // number of hours above 0 and at most MAX_REFERENCE_SPAN_HOURS, or reference_distance is neither "shaped"
  // nor "rms".
  static std::optional<ReferenceSettings> from_config(const Record& config);
};

// The reference's lines read as the ranking reads them (check digits, the element-set reader, the
// orbit model at the epoch): the model, or ReferenceError with the reason. Independent of the time
// the ranking runs at (the span is checked by ReferenceOrbit).
orbit::Sgp4 read_reference_model(const ReferenceSettings& settings);

// A candidate's TEME position (km) `unix_utc`; a time the model gives no position for is an
// orbit::ModelError naming how far from the candidate's epoch it lies and why.
std::array<double, 3> candidate_position(const orbit::Sgp4& candidate, double unix_utc);

struct OrbitComparison {
  double rms_km = 0;      // root mean square of the position differences over the span
  double closest_km = 0;  // smallest position difference over the span
  // Root mean square over the span of the differences in units of the reference's error (sigma);
  // absent for GPS fixes.
  std::optional<double> shaped;
  // The drift distance (in sigmas). Against GPS fixes: the along-track difference common to the
  // fixes forgiven (the candidate's published set errs along the track by kilometres days from its
  // epoch), the rest weighed by the set's radial and cross-track error and the fixes' noise (see
  // ReferenceFixes::compare). Against an element set: a provider's orbit errs in mean motion and
  // drag, and both errors move it along the track by an amount that grows with the time from its
  // epoch, but over a one-day span that error is one offset and one drift rate for the whole span,
  // not an independent error at each minute. So the candidate's position is taken in the
  // reference's own frame (radial difference, along-track arc and cross-track arc), a straight line
  // is fitted to the along-track arc over the span (offset at the span's centre, drift per day), and
  // that pair is weighed by its covariance: the covariance that the reference's error at its epoch
  // (along_km), one sigma of mean motion and one of drag term give the same fitted pair (each
  // propagated with the reference's own SGP4), plus the candidate set's own error
  // (catalogue_along_km, catalogue_drift_km_day). To that Mahalanobis distance of the pair are added
  // the mean over the span of the radial difference in units of radial_km, the cross-track one in
  // cross_km, and what of the along-track arc the line leaves in 2 radial_km (an eccentricity error
  // of radial amplitude r moves the object along the track by 2 r once per orbit). Objects of one
  // launch drift apart at different rates (their separations change their mean motion), which a
  // wrong candidate shows as an offset and drift that the reference's error would not make.
  std::optional<double> drift;
};

// What the candidates are compared with: the reference element set over a span
// (ReferenceOrbit), or the satellite's own GPS fixes (ReferenceFixes, reference_fixes.hpp).
class Reference {
 public:
  virtual ~Reference() = default;
  // Fails with the model's error (orbit::ModelError) when the candidate has no state at a time
  // compared.
  virtual OrbitComparison compare(const orbit::Sgp4& candidate) const = 0;
  // How many times are compared.
  virtual std::size_t samples() const = 0;
};

class ReferenceOrbit : public Reference {
 public:
  // Propagates the reference over `span_hours` centred on `centre_unix` (seconds since 1970), at
  // 1-minute steps, both ends included. ReferenceError when the lines fail their check digits or do
  // not read as an element set, when the set is a deep-space one, or when the model refuses it at
  // any time of the span.
  ReferenceOrbit(const ReferenceSettings& settings, double centre_unix);

  // Fails with the model's error (orbit::ModelError) when the candidate has no state at some time
  // of the span.
  OrbitComparison compare(const orbit::Sgp4& candidate) const override;

  std::size_t samples() const override { return times_.size(); }
  double span_hours() const { return span_hours_; }
  RankBy rank_by() const { return rank_by_; }

 private:
  double span_hours_;
  RankBy rank_by_;
  std::vector<double> times_;  // seconds since 1970
  std::vector<std::array<double, 3>> positions_;
  // Per time: the inverse of the reference's error covariance, expressed in TEME (symmetric:
  // xx, xy, xz, yy, yz, zz).
  std::vector<std::array<double, 6>> inverse_covariance_;
  // The drift distance's: per time, the reference's radial, along-track and cross-track unit
  // vectors and its distance from the Earth's centre; the times in days from the span's centre and
  // the sum of their squares; the inverse covariance of the fitted offset (km) and drift (km/day);
  // the sigmas of the radial, cross-track and left-over along-track differences.
  std::vector<std::array<double, 10>> frame_;
  std::vector<double> tau_days_;
  double sum_tau2_ = 0;
  std::array<double, 3> inverse_offset_drift_{};  // 00, 01, 11
  double sigma_radial_ = 1, sigma_cross_ = 1, sigma_left_along_ = 2;
};

// Why a candidate was left out of the ranking.
enum class NotRanked {
  no_id,          // no NORAD_CAT_ID text: it could be neither looked up nor named as the next object
  no_lines,       // no TLE_LINE1/TLE_LINE2 text
  unreadable,     // lines that do not read as an element set
  deep_space,     // a period of 225 minutes or more: the propagator covers near-Earth orbits only
  model_refused,  // the orbit model gives no position at some time compared (decay, ...)
};

// The words for a reason in a count: "3 deep-space (the propagator covers ...)".
const char* describe(NotRanked why);

struct RankedCandidate {
  json::Value* object = nullptr;              // the catalogue's own test object
  std::string norad_id;                       // "" when the object has no NORAD_CAT_ID text
  std::optional<OrbitComparison> comparison;  // empty: not ranked
  std::string note;                           // why it was not ranked
  bool deep_space = false;
  std::optional<NotRanked> why;  // set exactly when `comparison` is empty
};

struct CandidateRanking {
  // The ranked candidates by RMS (ties in catalogue order), then the others in catalogue order.
  std::vector<RankedCandidate> order;
  std::size_t ranked = 0;
  std::size_t deep_space = 0;

  // The data record of the activity-log entry: the first `first_few` ranked (NORAD ID, RMS), the
  // span, the number not ranked, and a note on deep-space candidates when there are some.
  json::Value summary(std::size_t first_few = 5) const;

  // The ranked candidate with the smallest RMS (the first unless ranked by the shaped distance);
  // nullptr when none was ranked.
  const RankedCandidate* closest_by_rms() const;
  // True when candidates were ranked and even the closest by RMS is farther than `threshold_km`.
  bool nothing_matches(double threshold_km) const {
    const RankedCandidate* c = closest_by_rms();
    return c != nullptr && c->comparison->rms_km > threshold_km;
  }

  // How many were left out for `why`.
  std::size_t count(NotRanked why) const;
  // "2 deep-space (...), 1 without TLE lines": the candidates left out, counted by reason in the
  // order of NotRanked; "" when every candidate was ranked.
  std::string not_ranked_reasons() const;

  // The candidate to name in the next-object record when `current_norad_id` is picked (the first of
  // the order): the first after it in the order that has a NORAD ID other than the current one, so
  // that a repeat of the current object in the catalogue is not named; nullptr when there is none.
  const RankedCandidate* next_after(const std::string& current_norad_id) const;
};

// Ranks `candidates`, given in catalogue order, against the reference by their TLE_LINE1 and
// TLE_LINE2. Candidates without a NORAD ID or without lines, whose lines do not read, or that the
// model refuses within the span, and deep-space ones (the propagator covers near-Earth orbits
// only), follow the ranked ones in catalogue order.
// `by`: the order of the ranked ones (shaped and drift fall back to RMS where a comparison has no
// such distance, as against GPS fixes).
CandidateRanking rank_candidates(const Reference& reference, const std::vector<json::Value*>& candidates,
                                 RankBy by = RankBy::rms);

}  // namespace tle
