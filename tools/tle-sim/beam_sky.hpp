// The sky behind the beam model of the ping plug-in. The simulator's passes come every few seconds
// on the wall clock; each stands for a real pass over its station: pass k over station k mod n is
// the (k div n)-th real pass, after the simulator's start, of the orbit the station points along
// (the TLE LeafSpace holds), compressed into the scheduled AOS-LOS. A ping at a moment of a
// scheduled pass is judged at the same fraction of the real pass: the antenna's axis towards the
// held orbit's position, our satellite at its true position (its own catalogue set), the reply
// chance from the angle between the two (fakes/beam.hpp). Between passes nothing answers.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/beam.hpp"
#include "fakes/ping_plugin.hpp"
#include "pass_schedule.hpp"
#include "scenario.hpp"

namespace tle::sim {

class BeamSky {
 public:
  // `scenario.beam` must be set. Real passes are looked for from `start` over up to
  // kSearchDays days.
  BeamSky(const Scenario& scenario, TimePoint start);

  BeamReply reply(const HeldTle& held, TimePoint now);

  static constexpr int kSearchDays = 10;

 private:
  struct Track {
    std::string key;  // the held lines
    std::optional<orbit::Sgp4> model;
    std::string refused;
    std::vector<std::vector<SkyPass>> passes;  // per station, found so far
    std::vector<double> searched_until;        // per station
  };
  const SkyPass* real_pass(Track& track, std::size_t station, long long index);

  BeamSettings beam_;
  PassSettings schedule_settings_;
  PassSchedule schedule_;
  double boresight_probability_;
  double start_unix_;
  std::optional<orbit::Sgp4> truth_;
  std::string truth_refused_;
  Track track_;
};

}  // namespace tle::sim
