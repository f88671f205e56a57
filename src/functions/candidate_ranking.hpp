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
#include <vector>

#include "platform/json_text.hpp"
#include "platform/record.hpp"
#include "platform/sgp4.hpp"

namespace tle {

// Optional fields of `tle_auto:config`; never seeded with defaults.
inline constexpr const char* REFERENCE_LINE1_FIELD = "reference_tle_line1";
inline constexpr const char* REFERENCE_LINE2_FIELD = "reference_tle_line2";
inline constexpr const char* REFERENCE_SPAN_FIELD = "reference_span_hours";
inline constexpr double DEFAULT_REFERENCE_SPAN_HOURS = 24.0;
// Ten days: a longer span is a typing slip rather than a wish (and would slow every pick).
inline constexpr double MAX_REFERENCE_SPAN_HOURS = 240.0;

// A reference that cannot be used: what is wrong, in words for the operator.
struct ReferenceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ReferenceSettings {
  std::string line1, line2;
  double span_hours = DEFAULT_REFERENCE_SPAN_HOURS;

  // The three fields of the configuration record. Empty when neither line is set (absent or the
  // empty text): no ranking. ReferenceError when only one line is set or the span is not a number
  // of hours above 0 and at most MAX_REFERENCE_SPAN_HOURS.
  static std::optional<ReferenceSettings> from_config(const Record& config);
};

// The reference's lines read as the ranking reads them (check digits, the element-set reader, the
// orbit model at the epoch): the model, or ReferenceError with the reason. Independent of the time
// the ranking runs at (the span is checked by ReferenceOrbit).
orbit::Sgp4 read_reference_model(const ReferenceSettings& settings);

struct OrbitComparison {
  double rms_km = 0;      // root mean square of the position differences over the span
  double closest_km = 0;  // smallest position difference over the span
};

class ReferenceOrbit {
 public:
  // Propagates the reference over `span_hours` centred on `centre_unix` (seconds since 1970), at
  // 1-minute steps, both ends included. ReferenceError when the lines fail their check digits or do
  // not read as an element set, when the set is a deep-space one, or when the model refuses it at
  // any time of the span.
  ReferenceOrbit(const ReferenceSettings& settings, double centre_unix);

  // Fails with the model's error (orbit::ModelError) when the candidate has no state at some time
  // of the span.
  OrbitComparison compare(const orbit::Sgp4& candidate) const;

  std::size_t samples() const { return times_.size(); }
  double span_hours() const { return span_hours_; }

 private:
  double span_hours_;
  std::vector<double> times_;  // seconds since 1970
  std::vector<std::array<double, 3>> positions_;
};

struct RankedCandidate {
  json::Value* object = nullptr;              // the catalogue's own test object
  std::string norad_id;                       // "" when the object has no NORAD_CAT_ID text
  std::optional<OrbitComparison> comparison;  // empty: not ranked
  std::string note;                           // why it was not ranked
  bool deep_space = false;
};

struct CandidateRanking {
  // The ranked candidates by RMS (ties in catalogue order), then the others in catalogue order.
  std::vector<RankedCandidate> order;
  std::size_t ranked = 0;
  std::size_t deep_space = 0;

  // The data record of the activity-log entry: the first `first_few` ranked (NORAD ID, RMS), the
  // span, the number not ranked, and a note on deep-space candidates when there are some.
  json::Value summary(std::size_t first_few = 5) const;
};

// Ranks `candidates`, given in catalogue order, against the reference by their TLE_LINE1 and
// TLE_LINE2. Candidates without lines, whose lines do not read, or that the model refuses within
// the span, and deep-space ones (the propagator covers near-Earth orbits only), follow the ranked
// ones in catalogue order.
CandidateRanking rank_candidates(const ReferenceOrbit& reference,
                                 const std::vector<json::Value*>& candidates);

}  // namespace tle
