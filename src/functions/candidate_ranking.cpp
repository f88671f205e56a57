#include "functions/candidate_ranking.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "functions/tle_utils.hpp"
#include "platform/element_set.hpp"

namespace tle {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

void check_digit(const std::string& line, const char* field) {
  if (line.size() < 69 || line[68] < '0' || line[68] > '9') {
    throw ReferenceError(fmt::format("{} is not an element line of 69 characters", field));
  }
  const int expected = calculate_tle_checksum(line);
  if (line[68] - '0' != expected) {
    throw ReferenceError(fmt::format("{} has check digit {}, its data give {}", field, line[68], expected));
  }
}

double round_to_metre(double km) {
  return std::round(km * 1000.0) / 1000.0;
}

using Vec3 = std::array<double, 3>;
using Sym3 = std::array<double, 6>;  // xx, xy, xz, yy, yz, zz

Vec3 unit(const Vec3& a) {
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / n, a[1] / n, a[2] / n};
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// c += w * a a^T
void add_outer(Sym3& c, const Vec3& a, double w) {
  c[0] += w * a[0] * a[0];
  c[1] += w * a[0] * a[1];
  c[2] += w * a[0] * a[2];
  c[3] += w * a[1] * a[1];
  c[4] += w * a[1] * a[2];
  c[5] += w * a[2] * a[2];
}
Sym3 inverse(const Sym3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5];
  const double A = d * f - e * e, B = c * e - b * f, C = b * e - c * d;
  const double det = a * A + b * B + c * C;
  return {A / det, B / det, C / det, (a * f - c * c) / det, (b * c - a * e) / det, (a * d - b * b) / det};
}
double quadratic(const Sym3& m, double x, double y, double z) {
  return m[0] * x * x + m[3] * y * y + m[5] * z * z + 2 * (m[1] * x * y + m[2] * x * z + m[4] * y * z);
}

double dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// A position in a reference's own frame at one time: the radial difference, and the along-track
// and cross-track arcs at the reference's radius (km). Arcs rather than straight components: an
// offset of tens of km along a curved track is then one number, linear in the angle, with no
// radial share. `frame`: radial, along-track and cross-track unit vectors, then the radius.
Vec3 curvilinear(const std::array<double, 10>& frame, const Vec3& p) {
  const double x = p[0] * frame[0] + p[1] * frame[1] + p[2] * frame[2];
  const double y = p[0] * frame[3] + p[1] * frame[4] + p[2] * frame[5];
  const double z = p[0] * frame[6] + p[1] * frame[7] + p[2] * frame[8];
  const double r = std::sqrt(x * x + y * y + z * z);
  return {r - frame[9], frame[9] * std::atan2(y, x), frame[9] * std::asin(std::clamp(z / r, -1.0, 1.0))};
}

}  // namespace

const char* rank_by_name(RankBy by) {
  switch (by) {
    case RankBy::rms:
      return "rms";
    case RankBy::shaped:
      return "shaped";
    case RankBy::drift:
      return "drift";
  }
  return "rms";
}

std::optional<ReferenceSettings> ReferenceSettings::from_config(const Record& config) {
  ReferenceSettings s;
  s.line1 = trimmed(config.get_or(REFERENCE_LINE1_FIELD));
  s.line2 = trimmed(config.get_or(REFERENCE_LINE2_FIELD));
  if (s.line1.empty() && s.line2.empty()) return std::nullopt;
  if (s.line1.empty() || s.line2.empty()) {
    throw ReferenceError(fmt::format("only {} is set; both {} and {} are needed",
                                     s.line1.empty() ? REFERENCE_LINE2_FIELD : REFERENCE_LINE1_FIELD,
                                     REFERENCE_LINE1_FIELD, REFERENCE_LINE2_FIELD));
  }
  if (const std::string* span = config.find(REFERENCE_SPAN_FIELD);
      span != nullptr && !trimmed(*span).empty()) {
    const std::string text = trimmed(*span);
    double hours = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), hours, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !(hours * 60.0 >= 1.0) ||
        hours > MAX_REFERENCE_SPAN_HOURS) {
      throw ReferenceError(fmt::format("{} must be a number of hours from 1 minute to {:.0f} hours, not '{}'",
                                       REFERENCE_SPAN_FIELD, MAX_REFERENCE_SPAN_HOURS, text));
    }
    s.span_hours = hours;
  }
  if (const std::string* by = config.find(REFERENCE_DISTANCE_FIELD); by != nullptr && !trimmed(*by).empty()) {
    if (trimmed(*by) == "shaped") {
      s.rank_by = RankBy::shaped;
    } else if (trimmed(*by) == "rms") {
      s.rank_by = RankBy::rms;
    } else if (trimmed(*by) == "drift") {
      s.rank_by = RankBy::drift;
    } else {
      throw ReferenceError(
          fmt::format("{} must be shaped, drift or rms, not '{}'", REFERENCE_DISTANCE_FIELD, trimmed(*by)));
    }
  } else {
    s.rank_by = DEFAULT_RANK_BY;
  }
  return s;
}

orbit::Sgp4 read_reference_model(const ReferenceSettings& settings) {
  check_digit(settings.line1, REFERENCE_LINE1_FIELD);
  check_digit(settings.line2, REFERENCE_LINE2_FIELD);
  try {
    return orbit::Sgp4(orbit::parse_element_set(settings.line1, settings.line2));
  } catch (const orbit::ElementSetError& e) {
    throw ReferenceError(e.what());
  } catch (const orbit::DeepSpaceError& e) {
    throw ReferenceError(e.what());
  } catch (const orbit::ModelError& e) {
    throw ReferenceError(e.what());
  }
}

ReferenceOrbit::ReferenceOrbit(const ReferenceSettings& settings, double centre_unix)
    : span_hours_(settings.span_hours), rank_by_(settings.rank_by) {
  const std::optional<orbit::Sgp4> model(read_reference_model(settings));
  const auto steps = static_cast<long long>(std::floor(settings.span_hours * 60.0 + 1e-9));
  const double start = centre_unix - static_cast<double>(steps) * 30.0;
  times_.reserve(static_cast<std::size_t>(steps) + 1);
  positions_.reserve(static_cast<std::size_t>(steps) + 1);
  inverse_covariance_.reserve(static_cast<std::size_t>(steps) + 1);
  // The reference moved by one sigma of mean motion, and of drag term: how far each error has
  // carried it at each time is its share of the error covariance there.
  std::vector<orbit::Sgp4> moved;
  for (int k = 0; k < 2; ++k) {
    orbit::ElementSet e = model->elements();
    if (k == 0) e.mean_motion_rev_day += settings.error.mean_motion_rev_day;
    if (k == 1) e.bstar += settings.error.bstar;
    try {
      moved.emplace_back(e);
    } catch (const std::exception&) {
      // A moved set the model refuses adds nothing: the epoch's error still weighs.
    }
  }
  frame_.reserve(static_cast<std::size_t>(steps) + 1);
  tau_days_.reserve(static_cast<std::size_t>(steps) + 1);
  // The along-track arcs of the moved references, per time, to fit their offsets and drifts below.
  std::vector<std::vector<double>> moved_along(moved.size());
  for (long long k = 0; k <= steps; ++k) {
    const double t = start + static_cast<double>(k) * 60.0;
    orbit::StateVector x;
    if (const orbit::ModelFault fault = model->propagate(model->minutes_since_epoch(t), x);
        fault != orbit::ModelFault::none) {
      throw ReferenceError(
          fmt::format("the orbit model gives no position {:.0f} min from the reference epoch ({})",
                      model->minutes_since_epoch(t), orbit::describe(fault)));
    }
    times_.push_back(t);
    positions_.push_back(x.r_km);
    // The epoch's error in the reference's own radial, along-track and cross-track directions.
    const Vec3 radial = unit(x.r_km);
    const Vec3 normal = unit(cross(x.r_km, x.v_km_s));
    const Vec3 along = cross(normal, radial);
    Sym3 c{};
    add_outer(c, radial, settings.error.radial_km * settings.error.radial_km);
    add_outer(c, along, settings.error.along_km * settings.error.along_km);
    add_outer(c, normal, settings.error.cross_km * settings.error.cross_km);
    const std::array<double, 10> frame{
        radial[0], radial[1], radial[2], along[0],  along[1],
        along[2],  normal[0], normal[1], normal[2], std::sqrt(dot(x.r_km, x.r_km))};
    frame_.push_back(frame);
    tau_days_.push_back((t - centre_unix) / 86400.0);
    for (std::size_t j = 0; j < moved.size(); ++j) {
      const orbit::Sgp4& m = moved[j];
      Vec3 r{};
      if (m.position(m.minutes_since_epoch(t), r) != orbit::ModelFault::none) {
        moved_along[j].push_back(NAN);
        continue;
      }
      add_outer(c, {r[0] - x.r_km[0], r[1] - x.r_km[1], r[2] - x.r_km[2]}, 1.0);
      moved_along[j].push_back(curvilinear(frame, r)[1]);
    }
    inverse_covariance_.push_back(inverse(c));
  }
  for (const double tau : tau_days_) sum_tau2_ += tau * tau;

  // The covariance of the along-track offset (km, at the span's centre) and drift (km/day) fitted to
  // a candidate: the epoch's along-track error is an offset alone; each moved reference adds the
  // offset and drift fitted to its own along-track arc; the candidate's published set adds its own.
  const ReferenceErrorModel& e = settings.error;
  double c00 = e.along_km * e.along_km + e.catalogue_along_km * e.catalogue_along_km;
  double c01 = 0;
  double c11 = e.catalogue_drift_km_day * e.catalogue_drift_km_day;
  for (const std::vector<double>& arc : moved_along) {
    double sum = 0, sum_tau = 0;
    bool usable = true;
    for (std::size_t k = 0; k < arc.size(); ++k) {
      if (!std::isfinite(arc[k])) usable = false;
      sum += arc[k];
      sum_tau += tau_days_[k] * arc[k];
    }
    if (!usable || arc.empty()) continue;  // a moved set the model refuses adds nothing
    const double offset = sum / static_cast<double>(arc.size());
    const double drift = sum_tau2_ > 0 ? sum_tau / sum_tau2_ : 0.0;
    c00 += offset * offset;
    c01 += offset * drift;
    c11 += drift * drift;
  }
  const double det = c00 * c11 - c01 * c01;
  inverse_offset_drift_ = {c11 / det, -c01 / det, c00 / det};
  sigma_radial_ = e.radial_km;
  sigma_cross_ = e.cross_km;
  sigma_left_along_ = 2.0 * e.radial_km;
}

std::array<double, 3> candidate_position(const orbit::Sgp4& candidate, double unix_utc) {
  const double minutes = candidate.minutes_since_epoch(unix_utc);
  std::array<double, 3> r{};
  if (const orbit::ModelFault fault = candidate.position(minutes, r); fault != orbit::ModelFault::none) {
    throw orbit::ModelError(
        fault, fmt::format("no position {:.0f} min from its epoch ({})", minutes, orbit::describe(fault)));
  }
  return r;
}

OrbitComparison ReferenceOrbit::compare(const orbit::Sgp4& candidate) const {
  double sum = 0, shaped_sum = 0;
  double closest_sq = INFINITY;
  double radial_sq = 0, cross_sq = 0, along_sum = 0, along_tau = 0, along_sq = 0;
  for (std::size_t k = 0; k < times_.size(); ++k) {
    const std::array<double, 3> r = candidate_position(candidate, times_[k]);
    const double dx = r[0] - positions_[k][0];
    const double dy = r[1] - positions_[k][1];
    const double dz = r[2] - positions_[k][2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    sum += d2;
    shaped_sum += quadratic(inverse_covariance_[k], dx, dy, dz);
    closest_sq = std::min(closest_sq, d2);
    const Vec3 c = curvilinear(frame_[k], r);
    radial_sq += c[0] * c[0];
    cross_sq += c[2] * c[2];
    along_sum += c[1];
    along_tau += tau_days_[k] * c[1];
    along_sq += c[1] * c[1];
  }
  const double n = static_cast<double>(times_.size());
  // The line fitted to the along-track arc (the times are symmetric about the centre, so offset and
  // drift are fitted apart), and what of the arc it leaves.
  const double offset = along_sum / n;
  const double drift = sum_tau2_ > 0 ? along_tau / sum_tau2_ : 0.0;
  const double left_sq = std::max(0.0, along_sq - n * offset * offset - sum_tau2_ * drift * drift);
  const double pair = inverse_offset_drift_[0] * offset * offset +
                      2 * inverse_offset_drift_[1] * offset * drift +
                      inverse_offset_drift_[2] * drift * drift;
  const double per_time =
      (radial_sq / (sigma_radial_ * sigma_radial_) + cross_sq / (sigma_cross_ * sigma_cross_) +
       left_sq / (sigma_left_along_ * sigma_left_along_)) /
      n;
  return {std::sqrt(sum / n), std::sqrt(closest_sq), std::sqrt(shaped_sum / n), std::sqrt(pair + per_time)};
}

const char* describe(NotRanked why) {
  switch (why) {
    case NotRanked::no_id:
      return "without a NORAD_CAT_ID";
    case NotRanked::no_lines:
      return "without TLE lines";
    case NotRanked::unreadable:
      return "with lines that do not read as an element set";
    case NotRanked::deep_space:
      return "deep-space (the propagator covers near-Earth orbits only)";
    case NotRanked::model_refused:
      return "refused by the orbit model at a time compared (decayed, or a broken set)";
  }
  return "not ranked";
}

CandidateRanking rank_candidates(const Reference& reference, const std::vector<json::Value*>& candidates,
                                 RankBy by) {
  std::vector<RankedCandidate> ranked;
  std::vector<RankedCandidate> others;
  CandidateRanking result;
  for (json::Value* obj : candidates) {
    RankedCandidate c;
    c.object = obj;
    if (const json::Value* id = obj->find("NORAD_CAT_ID"); id != nullptr && id->is_string())
      c.norad_id = id->as_string();
    if (c.norad_id.empty()) {
      // It could be neither looked up nor named next: ranked first, it would block every pick.
      c.note = "no NORAD_CAT_ID";
      c.why = NotRanked::no_id;
      others.push_back(std::move(c));
      continue;
    }
    const json::Value* l1 = obj->find("TLE_LINE1");
    const json::Value* l2 = obj->find("TLE_LINE2");
    if (l1 == nullptr || l2 == nullptr || !l1->is_string() || !l2->is_string() || l1->as_string().empty() ||
        l2->as_string().empty()) {
      c.note = "no TLE lines";
      c.why = NotRanked::no_lines;
      others.push_back(std::move(c));
      continue;
    }
    try {
      const orbit::Sgp4 model(orbit::parse_element_set(l1->as_string(), l2->as_string()));
      c.comparison = reference.compare(model);
      ranked.push_back(std::move(c));
    } catch (const orbit::DeepSpaceError&) {
      c.deep_space = true;
      c.note = "deep-space orbit, not ranked";
      c.why = NotRanked::deep_space;
      ++result.deep_space;
      others.push_back(std::move(c));
    } catch (const orbit::ElementSetError& e) {
      c.note = e.what();
      c.why = NotRanked::unreadable;
      others.push_back(std::move(c));
    } catch (const orbit::ModelError& e) {
      c.note = std::string("orbit model: ") + e.what();
      c.why = NotRanked::model_refused;
      others.push_back(std::move(c));
    }
  }
  const auto key = [by](const RankedCandidate& c) {
    if (by == RankBy::shaped && c.comparison->shaped) return *c.comparison->shaped;
    if (by == RankBy::drift && c.comparison->drift) return *c.comparison->drift;
    return c.comparison->rms_km;
  };
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&key](const RankedCandidate& a, const RankedCandidate& b) { return key(a) < key(b); });
  result.ranked = ranked.size();
  result.order = std::move(ranked);
  for (RankedCandidate& c : others) result.order.push_back(std::move(c));
  return result;
}

std::size_t CandidateRanking::count(NotRanked why) const {
  return static_cast<std::size_t>(
      std::count_if(order.begin(), order.end(), [why](const RankedCandidate& c) { return c.why == why; }));
}

std::string CandidateRanking::not_ranked_reasons() const {
  std::string text;
  for (const NotRanked why : {NotRanked::no_id, NotRanked::no_lines, NotRanked::unreadable,
                              NotRanked::deep_space, NotRanked::model_refused}) {
    if (const std::size_t n = count(why); n > 0)
      text += fmt::format("{}{} {}", text.empty() ? "" : ", ", n, describe(why));
  }
  return text;
}

const RankedCandidate* CandidateRanking::closest_by_rms() const {
  const RankedCandidate* best = nullptr;
  for (std::size_t i = 0; i < ranked; ++i) {
    if (best == nullptr || order[i].comparison->rms_km < best->comparison->rms_km) best = &order[i];
  }
  return best;
}

const RankedCandidate* CandidateRanking::next_after(const std::string& current_norad_id) const {
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (!order[i].norad_id.empty() && order[i].norad_id != current_norad_id) return &order[i];
  }
  return nullptr;
}

json::Value CandidateRanking::summary(std::size_t first_few) const {
  json::Array first;
  for (std::size_t i = 0; i < ranked && i < first_few; ++i) {
    first.push_back(json::Object{{"norad_id", order[i].norad_id},
                                 {"rms_km", round_to_metre(order[i].comparison->rms_km)}});
  }
  json::Object data{{"ranking", std::move(first)}, {"not_ranked", order.size() - ranked}};
  if (deep_space > 0) {
    data.emplace_back("note",
                      fmt::format("{} deep-space candidate{} not ranked (the propagator covers near-Earth "
                                  "orbits only): they follow the ranked ones in catalogue order",
                                  deep_space, deep_space == 1 ? "" : "s"));
  }
  return json::Value(std::move(data));
}

}  // namespace tle
