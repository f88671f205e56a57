// The ground system's ping plug-in as the daemon sees it through Redis: while `ping:active` holds
// "1" it sends one ping per interval and adds 1 to `ping_tx`; a ping is answered (1 added to
// `ping_rx`) with the scenario's reply probability, and only while the TLE that LeafSpace holds is
// the one of the operator's own satellite. With a beam model (a scenario with ground-station
// geometry) the beam decides instead: the chance of a reply is the model's for the TLE LeafSpace
// holds, whichever candidate's it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/redis_connection.hpp"

namespace tle::sim {

// How the plug-in pings (the scenario's `ping` member).
struct PingSettings {
  std::chrono::milliseconds interval{1000};  // one ping per interval while pinging is on
  double reply_probability = 0.8;            // chance that a ping to our satellite is answered
  std::optional<std::uint64_t> seed;         // fixed random sequence; none: a new one every run
};

// The TLE LeafSpace holds: the candidate's NORAD ID and its element lines as uploaded.
struct HeldTle {
  std::string norad_id;
  std::string line1, line2;  // empty when the update's text carried no element lines
};

// What the beam makes of one ping: the chance of a reply, and a few words on why (printed).
struct BeamReply {
  double probability = 0;
  std::string note;
};
using BeamModel = std::function<BeamReply(const HeldTle& held, std::chrono::system_clock::time_point now)>;

// What the plug-in did, as data: the same facts as its printed lines, for readers that must not
// read prose (the simulator's event file).
struct PingEvent {
  enum class Kind { ping, started, stopped };  // a ping; pinging switched on; switched off
  Kind kind = Kind::ping;
  std::chrono::system_clock::time_point at;
  // The NORAD ID whose TLE LeafSpace holds (empty when the update carried none); none: no TLE yet.
  std::optional<std::string> held;
  enum class Outcome { reply, no_reply, unsure };  // unsure: an INCR whose effect is unknown
  Outcome outcome = Outcome::no_reply;
  std::optional<long long> tx, rx;     // the counters as the ping left them, where learned
  std::optional<double> reply_chance;  // of this ping: the beam's, or the settings' (0 when silent)
};

// Where the plug-in tells what it does: `line` for events ("PING", text), `error` for failures,
// `event` (optional) for the same events as data.
struct PingOutput {
  std::function<void(std::string_view source, std::string_view text)> line;
  std::function<void(std::string_view text)> error;
  std::function<void(const PingEvent& event)> event;
};

// Which candidate's TLE LeafSpace holds, learned from the MCS traffic: the `norad_id` of the last
// update the MCS accepted becomes LeafSpace's when a push of that satellite is accepted. Shared
// between the HTTPS server's threads and the ping loop.
class LeafSpaceTracker {
 public:
  // `satellite_serial`: the satellite whose updates and pushes count; empty: any.
  explicit LeafSpaceTracker(std::string satellite_serial) : serial_(std::move(satellite_serial)) {}

  // `tle`: the update's text (name line optional, then the two element lines).
  void update_accepted(const std::string& satellite_serial, const std::string& norad_id,
                       const std::string& tle = "");
  // Returns the NORAD ID LeafSpace now holds (empty when the pushed update carried none).
  std::optional<std::string> push_accepted(const std::string& satellite_serial);
  // The NORAD ID of the TLE LeafSpace holds; none before the first accepted push.
  std::optional<std::string> held() const;
  // The same with the element lines.
  std::optional<HeldTle> held_tle() const;

 private:
  bool counts(const std::string& satellite_serial) const;

  std::string serial_;
  mutable std::mutex mu_;
  std::optional<HeldTle> stored_;  // with the last accepted update
  std::optional<HeldTle> held_;    // pushed to LeafSpace
};

class PingPlugin {
 public:
  // Without `beam`, only our satellite's TLE on LeafSpace gets replies, with the settings'
  // probability.
  PingPlugin(RedisOptions redis, PingSettings settings, const LeafSpaceTracker& leafspace,
             std::string our_norad_id, PingOutput output, BeamModel beam = {});

  // One ping interval: reads `ping:active` and, when it is "1", pings once. Prints one line per
  // ping, and one when pinging starts or stops. A Redis failure is printed once per outage and
  // the interval passes without a ping; when it cuts off a counter's INCR, whose effect is then
  // unknown (Redis may have counted it and gone before answering), the ping is still printed, as
  // "unsure", with "?" for the counts it could not learn.
  void tick();

 private:
  RedisConnection redis_;
  PingSettings settings_;
  const LeafSpaceTracker& leafspace_;
  std::string ours_;
  PingOutput output_;
  BeamModel beam_;
  std::mt19937_64 random_;
  std::bernoulli_distribution answer_;
  bool active_ = false;
  bool redis_down_ = false;
};

}  // namespace tle::sim
