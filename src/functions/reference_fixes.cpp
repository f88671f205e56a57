#include "functions/reference_fixes.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "platform/earth_frame.hpp"
#include "platform/json_text.hpp"
#include "platform/timestamps.hpp"

namespace tle {
namespace {

constexpr std::string_view kHeader = "time,x_km,y_km,z_km";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A fault of one line of the file, for the operator: "line 4: ...".
[[noreturn]] void fail_line(std::size_t line, const std::string& what) {
  throw ReferenceError(fmt::format("line {}: {}", line, what));
}

// Control bytes would garble the message; long fields are cut.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return "'" + out + (text.size() > 40 ? "...'" : "'");
}

// The instant of a fix time; the fault in words when it is not ISO 8601 in UTC.
double fix_time(std::string_view text, std::string& fault) {
  try {
    const ParsedTime t = parse_time(text, true);
    if (!t.has_offset) {
      fault = fmt::format("time {} has no UTC offset (end it with Z or +00:00)", shown(text));
      return 0;
    }
    return unix_seconds(t.time);
  } catch (const TimeFormatError& e) {
    fault = fmt::format("time {} is not an ISO 8601 time ({})", shown(text), e.what());
    return 0;
  }
}

bool finite_number(std::string_view text, double& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Checks one fix (times unique, position of an orbit) and adds it.
void add_fix(std::vector<GpsFix>& fixes, std::set<double>& times, GpsFix fix, std::size_t line) {
  const double radius = std::hypot(fix.ecef_km[0], fix.ecef_km[1], fix.ecef_km[2]);
  if (!(radius >= MIN_FIX_RADIUS_KM && radius <= MAX_FIX_RADIUS_KM)) {
    fail_line(line,
              fmt::format("position {:.3f} km from the Earth's centre is not that of an orbit ({:.0f} to "
                          "{:.0f} km; positions are in km, not m)",
                          radius, MIN_FIX_RADIUS_KM, MAX_FIX_RADIUS_KM));
  }
  if (!times.insert(fix.unix_utc).second)
    fail_line(line, fmt::format("time {} appears twice", fix.time_text));
  if (fixes.size() == MAX_REFERENCE_FIXES)
    fail_line(line, fmt::format("more than {} fixes", MAX_REFERENCE_FIXES));
  fixes.push_back(std::move(fix));
}

}  // namespace

std::vector<GpsFix> parse_fixes_csv(std::string_view text) {
  std::vector<GpsFix> fixes;
  std::set<double> times;
  std::size_t number = 0;
  bool header_seen = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimmed(line).empty()) continue;
    if (!header_seen) {
      std::string header;
      for (const char c : line)
        if (c != ' ' && c != '\t') header += c;
      if (header != kHeader)
        fail_line(number, fmt::format("the header must be {}, not {}", kHeader, shown(line)));
      header_seen = true;
      continue;
    }
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const auto comma = line.find(',', start);
      fields.push_back(
          trimmed(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.size() != 4)
      fail_line(number, fmt::format("{} fields where time,x_km,y_km,z_km are 4", fields.size()));
    GpsFix fix;
    std::string fault;
    fix.unix_utc = fix_time(fields[0], fault);
    if (!fault.empty()) fail_line(number, fault);
    fix.time_text = std::string(fields[0]);
    for (std::size_t k = 0; k < 3; ++k) {
      if (!finite_number(fields[k + 1], fix.ecef_km[k])) {
        fail_line(number,
                  fmt::format("{} {} is not a number", kHeader.substr(5 + 5 * k, 4), shown(fields[k + 1])));
      }
    }
    add_fix(fixes, times, std::move(fix), number);
  }
  if (!header_seen)
    throw ReferenceError(fmt::format("the file is empty: the header {} and fixes expected", kHeader));
  if (fixes.empty()) throw ReferenceError("the file holds no fix, only the header");
  return fixes;
}

std::string fixes_to_stored(const std::vector<GpsFix>& fixes, const std::string& source) {
  json::Array rows;
  rows.reserve(fixes.size());
  for (const GpsFix& f : fixes) {
    rows.push_back(json::Object{
        {"time", f.time_text}, {"x_km", f.ecef_km[0]}, {"y_km", f.ecef_km[1]}, {"z_km", f.ecef_km[2]}});
  }
  return json::dump_line(json::Value(json::Object{{"source", source}, {"fixes", std::move(rows)}}));
}

std::vector<GpsFix> fixes_from_stored(std::string_view text, std::string* source) {
  const auto broken = [](const std::string& what) {
    return ReferenceError("the stored fixes (tle_auto:reference_fixes) are not as the console writes them: " +
                          what + "; load them again with tle-ctl reference --fixes FILE");
  };
  json::Value stored;
  try {
    stored = json::parse(text, "tle_auto:reference_fixes");
  } catch (const std::exception& e) {
    throw broken(e.what());
  }
  const json::Value* rows = stored.is_object() ? stored.find("fixes") : nullptr;
  if (rows == nullptr || !rows->is_array() || rows->as_array().empty()) throw broken("no fixes array");
  if (source != nullptr) {
    const json::Value* s = stored.find("source");
    *source = s != nullptr && s->is_string() ? s->as_string() : "";
  }
  std::vector<GpsFix> fixes;
  std::set<double> times;
  std::size_t number = 0;
  for (const json::Value& row : rows->as_array()) {
    ++number;
    const json::Value* t = row.is_object() ? row.find("time") : nullptr;
    if (t == nullptr || !t->is_string()) throw broken(fmt::format("fix {} has no time", number));
    GpsFix fix;
    std::string fault;
    fix.unix_utc = fix_time(t->as_string(), fault);
    if (!fault.empty()) throw broken(fmt::format("fix {}: {}", number, fault));
    fix.time_text = t->as_string();
    int k = 0;
    for (const char* axis : {"x_km", "y_km", "z_km"}) {
      const json::Value* v = row.find(axis);
      if (v == nullptr || !v->is_number()) throw broken(fmt::format("fix {} has no {}", number, axis));
      fix.ecef_km[static_cast<std::size_t>(k++)] = v->as_double();
    }
    try {
      add_fix(fixes, times, std::move(fix), number);
    } catch (const ReferenceError& e) {
      throw broken(fmt::format("fix {}", e.what()));
    }
  }
  return fixes;
}

ReferenceFixes::ReferenceFixes(const std::vector<GpsFix>& fixes) {
  if (fixes.empty()) throw ReferenceError("no GPS fixes");
  first_ = last_ = fixes.front().unix_utc;
  for (const GpsFix& f : fixes) {
    times_.push_back(f.unix_utc);
    teme_km_.push_back(orbit::ecef_to_teme(f.ecef_km, f.unix_utc));
    first_ = std::min(first_, f.unix_utc);
    last_ = std::max(last_, f.unix_utc);
  }
}

OrbitComparison ReferenceFixes::compare(const orbit::Sgp4& candidate) const {
  double sum = 0;
  double closest_sq = INFINITY;
  // Each fix's difference in the candidate's own radial, along-track and cross-track directions.
  std::vector<std::array<double, 3>> local;
  local.reserve(times_.size());
  for (std::size_t k = 0; k < times_.size(); ++k) {
    const double minutes = candidate.minutes_since_epoch(times_[k]);
    orbit::StateVector x;
    if (const orbit::ModelFault fault = candidate.propagate(minutes, x); fault != orbit::ModelFault::none) {
      throw orbit::ModelError(
          fault, fmt::format("no position {:.0f} min from its epoch ({})", minutes, orbit::describe(fault)));
    }
    const std::array<double, 3>& r = x.r_km;
    const double dx = r[0] - teme_km_[k][0];
    const double dy = r[1] - teme_km_[k][1];
    const double dz = r[2] - teme_km_[k][2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    sum += d2;
    closest_sq = std::min(closest_sq, d2);
    const std::array<double, 3> h{r[1] * x.v_km_s[2] - r[2] * x.v_km_s[1],
                                  r[2] * x.v_km_s[0] - r[0] * x.v_km_s[2],
                                  r[0] * x.v_km_s[1] - r[1] * x.v_km_s[0]};
    const double rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    const double hn = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
    const std::array<double, 3> radial{r[0] / rn, r[1] / rn, r[2] / rn};
    const std::array<double, 3> normal{h[0] / hn, h[1] / hn, h[2] / hn};
    const std::array<double, 3> along{normal[1] * radial[2] - normal[2] * radial[1],
                                      normal[2] * radial[0] - normal[0] * radial[2],
                                      normal[0] * radial[1] - normal[1] * radial[0]};
    local.push_back({dx * radial[0] + dy * radial[1] + dz * radial[2],
                     dx * along[0] + dy * along[1] + dz * along[2],
                     dx * normal[0] + dy * normal[1] + dz * normal[2]});
  }
  // The drift distance against fixes: the candidate's published set errs along the track by
  // kilometres days from its best time (more than the objects of a launch are apart), radially and
  // across by a tenth of that. So the along-track difference common to the fixes is forgiven, and
  // what is left is weighed by the set's radial and cross-track error and the fixes' noise (the
  // along-track differences about their mean by twice the radial error: an eccentricity error
  // moves the object along the track by twice its radial amplitude).
  const ReferenceErrorModel e;
  const double n = static_cast<double>(local.size());
  double mean_along = 0;
  for (const auto& d : local) mean_along += d[1] / n;
  const double var_radial = e.catalogue_radial_km * e.catalogue_radial_km + FIX_NOISE_KM * FIX_NOISE_KM;
  const double var_cross = e.catalogue_cross_km * e.catalogue_cross_km + FIX_NOISE_KM * FIX_NOISE_KM;
  const double var_along = 4 * e.catalogue_radial_km * e.catalogue_radial_km + FIX_NOISE_KM * FIX_NOISE_KM;
  double weighed = 0;
  for (const auto& d : local) {
    weighed += (d[0] * d[0] / var_radial + (d[1] - mean_along) * (d[1] - mean_along) / var_along +
                d[2] * d[2] / var_cross) /
               n;
  }
  return {std::sqrt(sum / n), std::sqrt(closest_sq), std::nullopt, std::sqrt(weighed)};
}

}  // namespace tle
