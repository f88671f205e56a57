// The operator's GPS fixes of its own satellite as the reference of the ranking: positions that the
// satellite's receiver reported in its telemetry, Earth-fixed (WGS-84/ITRF, km) at UTC times. A
// candidate's element set is propagated to each fix's time (SGP4, TEME), turned Earth-fixed with
// the sidereal angle, and compared with the fix; the candidate with the smallest RMS over the fixes
// is the likeliest to be ours. Fixes, when loaded, take precedence over a reference element set.
//
// The file an operator loads (`tle-ctl reference --fixes FILE`) is CSV with the header
// `time,x_km,y_km,z_km` and one fix per line:
//   2024-11-18T10:00:00Z,-1033.48,7901.31,6380.34
// The console checks the whole file before anything is stored; the store keeps the fixes as JSON
// (`tle_auto:reference_fixes`), read back by the daemon at every ranked pick.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "functions/candidate_ranking.hpp"

namespace tle {

// More fixes add nothing to the ranking and would only slow the pick.
inline constexpr std::size_t MAX_REFERENCE_FIXES = 10000;
// A receiver's position is in km from the Earth's centre: anything below the surface or beyond the
// Moon is a unit slip (metres) or a broken row, not a fix.
inline constexpr double MIN_FIX_RADIUS_KM = 6300.0;
inline constexpr double MAX_FIX_RADIUS_KM = 400000.0;
// A fix's error per axis as the drift distance against fixes assumes it (1 sigma): 50 m.
inline constexpr double FIX_NOISE_KM = 0.05;

struct GpsFix {
  double unix_utc = 0;              // seconds since 1970, UTC
  std::array<double, 3> ecef_km{};  // Earth-fixed position
  std::string time_text;            // the time as the file wrote it
};

// Reads the CSV text of a fixes file. Throws ReferenceError naming the line (1 is the header) and
// its fault: a wrong header, a row without four fields, a time that is not ISO 8601 with a UTC
// offset ("Z" or +00:00), a coordinate that is not a finite number, a position whose distance from
// the Earth's centre is not that of an orbit, the same time twice, no fix at all, or more than
// MAX_REFERENCE_FIXES. Blank lines and a CR before the line feed are ignored.
std::vector<GpsFix> parse_fixes_csv(std::string_view text);

// The stored form: {"source": ..., "fixes": [{"time": ..., "x_km": ..., "y_km": ..., "z_km": ...}]}
// on one line, numbers exact.
std::string fixes_to_stored(const std::vector<GpsFix>& fixes, const std::string& source);
// Reads the stored form back; ReferenceError when it is not (edited by hand, say). `source` gets
// the stored source when not null.
std::vector<GpsFix> fixes_from_stored(std::string_view text, std::string* source = nullptr);

class ReferenceFixes : public Reference {
 public:
  // The fixes turned into the TEME frame of their times once (the comparison then needs no
  // rotation per candidate). ReferenceError when `fixes` is empty.
  explicit ReferenceFixes(const std::vector<GpsFix>& fixes);

  // RMS and smallest of the distances between the candidate at each fix's time and the fix, and
  // the drift distance against the fixes (see OrbitComparison::drift). Fails with the model's error
  // (orbit::ModelError) when the candidate has no state at a fix's time.
  OrbitComparison compare(const orbit::Sgp4& candidate) const override;
  std::size_t samples() const override { return times_.size(); }

  double first_unix() const { return first_; }
  double last_unix() const { return last_; }

 private:
  std::vector<double> times_;
  std::vector<std::array<double, 3>> teme_km_;
  double first_ = 0, last_ = 0;
};

}  // namespace tle
