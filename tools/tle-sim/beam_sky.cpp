#include "beam_sky.hpp"

#include <cmath>
#include <cstdio>

namespace tle::sim {
namespace {

double unix_of(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::optional<orbit::Sgp4> model_of(const std::string& line1, const std::string& line2,
                                    std::string& refused) {
  try {
    return orbit::Sgp4(orbit::parse_element_set(line1, line2));
  } catch (const std::exception& e) {
    refused = e.what();
    return std::nullopt;
  }
}

}  // namespace

BeamSky::BeamSky(const Scenario& scenario, TimePoint start)
    : beam_(*scenario.beam),
      schedule_settings_(scenario.passes),
      schedule_(scenario.passes, start),
      boresight_probability_(scenario.ping.reply_probability),
      start_unix_(unix_of(start)) {
  if (const Candidate* ours = scenario.ours()) {
    truth_ = model_of(ours->line1, ours->line2, truth_refused_);
  } else {
    truth_refused_ = "no candidate is ours";
  }
}

const SkyPass* BeamSky::real_pass(Track& track, std::size_t station, long long index) {
  std::vector<SkyPass>& found = track.passes[station];
  double& until = track.searched_until[station];
  const double end = start_unix_ + kSearchDays * 86400.0;
  while (static_cast<long long>(found.size()) <= index && until < end) {
    const double to = std::min(until + 86400.0, end);
    for (const SkyPass& p :
         find_sky_passes(*track.model, beam_.stations[station].place, until, to, beam_.min_elevation_deg)) {
      // A pass in progress at the chunk's start was already followed to its end.
      if (found.empty() || p.aos_unix > found.back().los_unix) found.push_back(p);
    }
    until = to;
  }
  return static_cast<long long>(found.size()) > index ? &found[static_cast<std::size_t>(index)] : nullptr;
}

BeamReply BeamSky::reply(const HeldTle& held, TimePoint now) {
  if (!truth_) return {0, "our satellite has no orbit (" + truth_refused_ + ")"};
  // The scheduled pass at `now`, if any.
  const auto since_first = now - schedule_.aos(0);
  if (since_first < TimePoint::duration::zero()) return {0, "before the first pass"};
  const long long k = since_first / schedule_settings_.interval;
  if (now > schedule_.los(k)) return {0, "between passes"};
  const std::size_t station = static_cast<std::size_t>(k) % beam_.stations.size();
  const GroundStation& gs = beam_.stations[station];
  const std::string pass_name = "SIM-" + std::to_string(k + 1) + " " + gs.id;

  const std::string key = held.line1 + "\n" + held.line2;
  if (track_.key != key || track_.passes.empty()) {
    track_ = Track{};
    track_.key = key;
    track_.model = model_of(held.line1, held.line2, track_.refused);
    track_.passes.resize(beam_.stations.size());
    track_.searched_until.assign(beam_.stations.size(), start_unix_);
  }
  if (!track_.model)
    return {0, pass_name + ": the antenna cannot follow LeafSpace's TLE (" + track_.refused + ")"};
  const long long index = k / static_cast<long long>(beam_.stations.size());
  const SkyPass* real = real_pass(track_, station, index);
  if (real == nullptr) return {0, pass_name + ": the held orbit makes no such pass"};

  const double fraction = std::chrono::duration<double>(now - schedule_.aos(k)).count() /
                          std::chrono::duration<double>(schedule_.los(k) - schedule_.aos(k)).count();
  const double t = real->aos_unix + fraction * (real->los_unix - real->aos_unix);
  const auto pointing = point_antenna(gs, *track_.model, *truth_, t);
  if (!pointing) return {0, pass_name + ": the orbit model refuses a position"};
  char text[160];
  if (pointing->satellite_elevation_deg < 0) {
    std::snprintf(text, sizeof text, ": ours below the horizon (%.1f deg off the axis)",
                  pointing->off_axis_deg);
    return {0, pass_name + text};
  }
  const double p = beam_reply_probability(pointing->off_axis_deg, gs.half_angle_deg, boresight_probability_);
  std::snprintf(text, sizeof text, ": ours %.2f deg off the axis at %.0f km, reply chance %.2f",
                pointing->off_axis_deg, pointing->satellite_range_km, p);
  return {p, pass_name + text};
}

}  // namespace tle::sim
