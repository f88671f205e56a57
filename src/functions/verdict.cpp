#include "functions/verdict.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "platform/element_set.hpp"
#include "platform/json_text.hpp"
#include "platform/sgp4.hpp"

namespace tle {
namespace {

// Sampling of an answering pass: steps of at most this, the LOS always included.
constexpr double kStepSeconds = 10.0;
// A pass longer than this is not a pass of a low orbit: its times are taken as unusable rather
// than sampled (a damaged AOS of 0 would otherwise cost hundreds of millions of steps).
constexpr double kMaxPassSeconds = 6 * 3600.0;

using Position = std::array<double, 3>;

double distance_km(const Position& a, const Position& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The model of an element set, or why there is none.
struct Model {
  std::optional<orbit::Sgp4> sgp4;
  std::string refused;
};

Model build_model(const std::string& line1, const std::string& line2) {
  Model m;
  if (line1.empty() && line2.empty()) {
    m.refused = "no element set";
    return m;
  }
  try {
    m.sgp4.emplace(orbit::parse_element_set(line1, line2));
  } catch (const orbit::ElementSetError& e) {
    m.refused = std::string("element set unreadable: ") + e.what();
  } catch (const orbit::DeepSpaceError&) {
    m.refused = "deep-space element set (period of 225 min or more), not modelled";
  } catch (const orbit::ModelError& e) {
    m.refused = e.what();
  }
  return m;
}

// The sample times of a pass: AOS, AOS + 10 s, ... and the LOS (the last step the shorter); empty
// when the times are not usable.
std::vector<double> sample_times(const PassEvidence& pass) {
  std::vector<double> times;
  const double span = pass.los_unix - pass.aos_unix;
  // A time of 0 (or before) is one that could not be read.
  if (!std::isfinite(pass.aos_unix) || !std::isfinite(pass.los_unix) || pass.aos_unix <= 0 || span < 0 ||
      span > kMaxPassSeconds) {
    return times;
  }
  for (double k = 0; pass.aos_unix + k * kStepSeconds < pass.los_unix; ++k) {
    times.push_back(pass.aos_unix + k * kStepSeconds);
  }
  times.push_back(pass.los_unix);
  return times;
}

std::string format_km(double km) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", km);
  return buf;
}

std::string pass_times_problem(const PassEvidence& pass) {
  return "pass " + pass.pass_id + " has no usable AOS and LOS (" + format_km(pass.aos_unix) + " to " +
         format_km(pass.los_unix) + ")";
}

// Near-twin analysis of one answered candidate against the catalogue.
void find_near(const CandidateEvidence& tested, const std::vector<CatalogueOrbit>& catalogue,
               std::vector<std::unique_ptr<Model>>& models, double ambiguity_km, AnsweredCandidate& out) {
  const Model own = build_model(tested.line1, tested.line2);
  if (!own.sgp4) {
    out.not_checked = "the tested orbit: " + own.refused;
    return;
  }
  // The tested orbit's positions at every sample of every answering pass.
  std::vector<double> times;
  std::vector<Position> positions;
  for (const PassEvidence& pass : tested.passes) {
    if (pass.rx <= 0) continue;
    const std::vector<double> t = sample_times(pass);
    if (t.empty()) {
      out.not_checked = pass_times_problem(pass);
      return;
    }
    times.insert(times.end(), t.begin(), t.end());
  }
  // The largest distance in time from an element set's epoch over the samples, in days.
  const auto age_days = [&times](const orbit::Sgp4& model) {
    double most = 0;
    for (double t : times) most = std::max(most, std::fabs(t - model.elements().epoch_unix));
    return most / 86400.0;
  };
  if (const double days = age_days(*own.sgp4); days > kFarFromEpochDays) {
    out.far_from_epoch.push_back({tested.norad_id, days});
  }
  positions.resize(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    const orbit::ModelFault fault = own.sgp4->position(own.sgp4->minutes_since_epoch(times[i]), positions[i]);
    if (fault != orbit::ModelFault::none) {
      out.not_checked =
          std::string("the tested orbit has no state during the pass: ") + orbit::describe(fault);
      return;
    }
  }

  std::map<std::string, bool> seen;
  for (std::size_t k = 0; k < catalogue.size(); ++k) {
    const CatalogueOrbit& other = catalogue[k];
    if (other.norad_id == tested.norad_id || !seen.emplace(other.norad_id, true).second) continue;
    if (!models[k]) models[k] = std::make_unique<Model>(build_model(other.line1, other.line2));
    const Model& m = *models[k];
    if (!m.sgp4) {
      out.unchecked.push_back({other.norad_id, m.refused});
      continue;
    }
    if (const double days = age_days(*m.sgp4); days > kFarFromEpochDays) {
      out.far_from_epoch.push_back({other.norad_id, days});
    }
    double min_km = INFINITY;
    orbit::ModelFault fault = orbit::ModelFault::none;
    Position r{};
    for (std::size_t i = 0; i < times.size() && fault == orbit::ModelFault::none; ++i) {
      fault = m.sgp4->position(m.sgp4->minutes_since_epoch(times[i]), r);
      if (fault == orbit::ModelFault::none) min_km = std::min(min_km, distance_km(positions[i], r));
    }
    if (fault != orbit::ModelFault::none) {
      out.unchecked.push_back(
          {other.norad_id, std::string("no state during the pass: ") + orbit::describe(fault)});
    } else if (min_km < ambiguity_km) {
      out.near.push_back({other.norad_id, min_km, false, 0, 0});
    }
  }
  std::stable_sort(out.near.begin(), out.near.end(),
                   [](const NearCandidate& a, const NearCandidate& b) { return a.min_km < b.min_km; });
}

// To whole metres: the shortest text of the result then has at most three decimals.
double to_metres(double km) {
  return std::round(km * 1000.0) / 1000.0;
}

std::string ratio_text(long long rx, long long tx) {
  if (tx <= 0) return std::to_string(rx) + " replies to no counted pings";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", 100.0 * static_cast<double>(rx) / static_cast<double>(tx));
  return std::to_string(rx) + "/" + std::to_string(tx) + " pings (" + buf + ")";
}

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Verdict compute_verdict(const VerdictInput& input) {
  Verdict v;
  v.remaining = input.remaining;
  v.ambiguity_km = std::isfinite(input.ambiguity_km) && input.ambiguity_km > 0 ? input.ambiguity_km : 0.0;

  std::vector<const CandidateEvidence*> answered_evidence;
  bool all_finalized = true;
  for (const CandidateEvidence& c : input.tested) {
    all_finalized = all_finalized && c.finalized;
    AnsweredCandidate a;
    a.norad_id = c.norad_id;
    a.confirmed = c.confirmed;
    for (const PassEvidence& p : c.passes) {
      a.tx += p.tx;
      a.rx += p.rx;
      ++a.passes;
      if (p.rx > 0) ++a.passes_answered;
    }
    if (a.rx > 0) {
      v.answered.push_back(std::move(a));
      answered_evidence.push_back(&c);
    }
  }

  if (v.ambiguity_km > 0) {
    // Each catalogue model is built once, on first use, for all answered candidates.
    std::vector<std::unique_ptr<Model>> models(input.catalogue.size());
    for (std::size_t i = 0; i < v.answered.size(); ++i) {
      find_near(*answered_evidence[i], input.catalogue, models, v.ambiguity_km, v.answered[i]);
    }
  }

  // Each neighbour's own test, for the text.
  for (AnsweredCandidate& a : v.answered) {
    for (NearCandidate& n : a.near) {
      for (const CandidateEvidence& c : input.tested) {
        if (c.norad_id != n.norad_id) continue;
        n.tested = true;
        for (const PassEvidence& p : c.passes) {
          n.tx += p.tx;
          n.rx += p.rx;
        }
      }
    }
  }

  if (v.answered.empty()) {
    v.verdict = (input.remaining > 0 || !all_finalized) ? "in_progress" : "none";
  } else if (std::none_of(v.answered.begin(), v.answered.end(),
                          [](const AnsweredCandidate& a) { return a.confirmed; })) {
    v.verdict = "unconfirmed";
  } else if (v.answered.size() > 1 || !v.answered.front().near.empty() ||
             !v.answered.front().not_checked.empty()) {
    v.verdict = "ambiguous";
  } else {
    v.verdict = "identified";
    v.norad_id = v.answered.front().norad_id;
  }
  return v;
}

std::string verdict_json(const Verdict& verdict) {
  json::Value out = json::Value::object();
  out.set("verdict", verdict.verdict);
  if (verdict.verdict == "identified") out.set("norad_id", verdict.norad_id);
  json::Array answered;
  for (const AnsweredCandidate& a : verdict.answered) {
    json::Value entry = json::Value::object();
    entry.set("norad_id", a.norad_id);
    entry.set("tx", a.tx);
    entry.set("rx", a.rx);
    entry.set("passes", a.passes);
    entry.set("passes_answered", a.passes_answered);
    entry.set("confirmed", a.confirmed);
    json::Array near;
    for (const NearCandidate& n : a.near) {
      json::Value item = json::Value::object();
      item.set("norad_id", n.norad_id);
      item.set("min_km", to_metres(n.min_km));
      near.push_back(std::move(item));
    }
    entry.set("near", std::move(near));
    // Present only when the analysis was incomplete: what could not be compared, and why.
    if (!a.not_checked.empty()) entry.set("not_checked", a.not_checked);
    if (!a.unchecked.empty()) {
      json::Array unchecked;
      for (const UncheckedCandidate& u : a.unchecked) {
        json::Value item = json::Value::object();
        item.set("norad_id", u.norad_id);
        item.set("reason", u.reason);
        unchecked.push_back(std::move(item));
      }
      entry.set("unchecked", std::move(unchecked));
    }
    if (!a.far_from_epoch.empty()) {
      json::Array far;
      for (const FarFromEpoch& f : a.far_from_epoch) {
        json::Value item = json::Value::object();
        item.set("norad_id", f.norad_id);
        item.set("days", std::round(f.days * 10.0) / 10.0);
        far.push_back(std::move(item));
      }
      entry.set("far_from_epoch", std::move(far));
    }
    answered.push_back(std::move(entry));
  }
  out.set("answered", std::move(answered));
  out.set("remaining", verdict.remaining);
  out.set("ambiguity_km", verdict.ambiguity_km);
  return json::dump_line(out);
}

std::string verdict_text(const Verdict& verdict) {
  auto describe_answer = [](const AnsweredCandidate& a) {
    return a.norad_id + " (" + ratio_text(a.rx, a.tx) + ", answered in " + std::to_string(a.passes_answered) +
           " of " + plural(a.passes, "pass", "passes") + ", " +
           (a.confirmed ? "confirmed orbit" : "unconfirmed orbit") + ")";
  };
  auto list_answers = [&]() {
    std::string s;
    for (std::size_t i = 0; i < verdict.answered.size(); ++i) {
      if (i > 0) s += i + 1 == verdict.answered.size() ? " and " : ", ";
      s += describe_answer(verdict.answered[i]);
    }
    return s;
  };
  const std::string radius = format_km(verdict.ambiguity_km) + " km";

  std::string text;
  if (verdict.verdict == "identified") {
    const AnsweredCandidate& a = verdict.answered.front();
    text = "Identified: " + a.norad_id +
           " is our satellite. It is the only candidate that answered: " + describe_answer(a) + ".";
    text += verdict.ambiguity_km > 0 ? " No other candidate's orbit came within " + radius +
                                           " of the tested orbit during its answering passes."
                                     : " The near-twin analysis is off (ambiguity_km 0): candidates flying "
                                       "close to it were not looked for.";
  } else if (verdict.verdict == "ambiguous") {
    text = verdict.answered.size() > 1
               ? "Ambiguous: " + std::to_string(verdict.answered.size()) +
                     " candidates answered: " + list_answers() + "."
               : "Ambiguous: one candidate answered, " + describe_answer(verdict.answered.front()) +
                     ", but the answer does not single it out.";
  } else if (verdict.verdict == "unconfirmed") {
    text =
        "Unconfirmed: the only answers came from tests on orbits the MCS did not confirm: " + list_answers() +
        ". Those pings may have gone along another candidate's orbit; test again on a confirmed orbit.";
  } else if (verdict.verdict == "none") {
    text = "None: every candidate was tested and none answered.";
  } else {
    text = "In progress: no candidate has answered yet.";
  }

  // Near candidates of each answer, with the evidence for each side.
  bool any_near = false;
  for (const AnsweredCandidate& a : verdict.answered) {
    if (!a.near.empty()) {
      any_near = true;
      text += " Near " + a.norad_id + " (within " + radius + ") during its answering passes: ";
      for (std::size_t i = 0; i < a.near.size(); ++i) {
        const NearCandidate& n = a.near[i];
        if (i > 0) text += ", ";
        text += n.norad_id + " at " + format_km(n.min_km) + " km";
        text += n.tested ? " (its own test: " + ratio_text(n.rx, n.tx) + ")" : " (not tested yet)";
      }
      text += ".";
    }
    if (!a.not_checked.empty()) {
      text += " The near-twin check of " + a.norad_id + " could not be made (" + a.not_checked + ").";
    }
    if (!a.unchecked.empty()) {
      text += " Not compared with " + a.norad_id + "'s tested orbit: ";
      for (std::size_t i = 0; i < a.unchecked.size(); ++i) {
        text += (i > 0 ? "; " : "") + a.unchecked[i].norad_id + " (" + a.unchecked[i].reason + ")";
      }
      text += ".";
    }
    if (!a.far_from_epoch.empty()) {
      // The first few by name: a stale catalogue would otherwise fill the paragraph.
      constexpr std::size_t kNamed = 5;
      text += " The distances of " + a.norad_id +
              "'s answering passes are unreliable: element sets used more than " +
              std::to_string(static_cast<int>(kFarFromEpochDays)) + " days from their epochs (";
      for (std::size_t i = 0; i < a.far_from_epoch.size() && i < kNamed; ++i) {
        const FarFromEpoch& f = a.far_from_epoch[i];
        char days[32];
        std::snprintf(days, sizeof days, "%.0f days", f.days);
        text += (i > 0 ? ", " : "") + f.norad_id + (f.norad_id == a.norad_id ? " as tested, " : " ") + days;
      }
      if (a.far_from_epoch.size() > kNamed) {
        text += " and " + std::to_string(a.far_from_epoch.size() - kNamed) + " more";
      }
      text += ").";
    }
  }
  if (verdict.answered.size() > 1 || any_near) {
    text += " The candidate the antenna pointed at usually has the higher reply ratio: evidence, not proof.";
  }
  if (verdict.remaining > 0)
    text += " " + plural(verdict.remaining, "candidate remains", "candidates remain") + " untested.";
  return text;
}

}  // namespace tle
