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

}  // namespace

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
    : span_hours_(settings.span_hours) {
  const std::optional<orbit::Sgp4> model(read_reference_model(settings));
  const auto steps = static_cast<long long>(std::floor(settings.span_hours * 60.0 + 1e-9));
  const double start = centre_unix - static_cast<double>(steps) * 30.0;
  times_.reserve(static_cast<std::size_t>(steps) + 1);
  positions_.reserve(static_cast<std::size_t>(steps) + 1);
  for (long long k = 0; k <= steps; ++k) {
    const double t = start + static_cast<double>(k) * 60.0;
    std::array<double, 3> r{};
    if (const orbit::ModelFault fault = model->position(model->minutes_since_epoch(t), r);
        fault != orbit::ModelFault::none) {
      throw ReferenceError(
          fmt::format("the orbit model gives no position {:.0f} min from the reference epoch ({})",
                      model->minutes_since_epoch(t), orbit::describe(fault)));
    }
    times_.push_back(t);
    positions_.push_back(r);
  }
}

OrbitComparison ReferenceOrbit::compare(const orbit::Sgp4& candidate) const {
  double sum = 0;
  double closest_sq = INFINITY;
  std::array<double, 3> r{};
  for (std::size_t k = 0; k < times_.size(); ++k) {
    const double minutes = candidate.minutes_since_epoch(times_[k]);
    if (const orbit::ModelFault fault = candidate.position(minutes, r); fault != orbit::ModelFault::none) {
      throw orbit::ModelError(
          fault, fmt::format("no position {:.0f} min from its epoch ({})", minutes, orbit::describe(fault)));
    }
    const double dx = r[0] - positions_[k][0];
    const double dy = r[1] - positions_[k][1];
    const double dz = r[2] - positions_[k][2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    sum += d2;
    closest_sq = std::min(closest_sq, d2);
  }
  return {std::sqrt(sum / static_cast<double>(times_.size())), std::sqrt(closest_sq)};
}

CandidateRanking rank_candidates(const ReferenceOrbit& reference,
                                 const std::vector<json::Value*>& candidates) {
  std::vector<RankedCandidate> ranked;
  std::vector<RankedCandidate> others;
  CandidateRanking result;
  for (json::Value* obj : candidates) {
    RankedCandidate c;
    c.object = obj;
    if (const json::Value* id = obj->find("NORAD_CAT_ID"); id != nullptr && id->is_string())
      c.norad_id = id->as_string();
    const json::Value* l1 = obj->find("TLE_LINE1");
    const json::Value* l2 = obj->find("TLE_LINE2");
    if (l1 == nullptr || l2 == nullptr || !l1->is_string() || !l2->is_string() || l1->as_string().empty() ||
        l2->as_string().empty()) {
      c.note = "no TLE lines";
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
      ++result.deep_space;
      others.push_back(std::move(c));
    } catch (const orbit::ElementSetError& e) {
      c.note = e.what();
      others.push_back(std::move(c));
    } catch (const orbit::ModelError& e) {
      c.note = std::string("orbit model: ") + e.what();
      others.push_back(std::move(c));
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
    return a.comparison->rms_km < b.comparison->rms_km;
  });
  result.ranked = ranked.size();
  result.order = std::move(ranked);
  for (RankedCandidate& c : others) result.order.push_back(std::move(c));
  return result;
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
