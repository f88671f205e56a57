// tle-sim: the ground segment around the TLE automation daemon, simulated on one machine. It serves
// the MCS REST API and a Space-Track look-alike over HTTPS on 127.0.0.1 (the same fakes the tests
// use) and plays the ping plug-in against Redis, as a scenario file says.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "beam_sky.hpp"
#include "console.hpp"
#include "fakes/ping_plugin.hpp"
#include "fakes/test_ca.hpp"
#include "ground_segment.hpp"
#include "platform/atomic_file.hpp"
#include "platform/build_config.hpp"
#include "platform/clock.hpp"
#include "scenario.hpp"
#include "sim_events.hpp"
#include "sim_options.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tle::json;
using namespace tle::sim;

// A value as a shell reads it back when the file is sourced: bare when it holds only harmless
// characters, else in single quotes.
std::string shell_value(const std::string& value) {
  const bool plain = !value.empty() && value.find_first_not_of(
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789_./:@%+,-") == std::string::npos;
  if (plain) return value;
  std::string quoted = "'";
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Waits until `deadline`, or less when SIGINT or SIGTERM arrives (the platform's stop flag, which
// any thread may read, and its wake-up: the wait ends at once).
void sleep_until_or_stopped(std::chrono::steady_clock::time_point deadline) {
  try {
    tle::interruptible_sleep(
        std::chrono::duration_cast<tle::Seconds>(deadline - std::chrono::steady_clock::now()));
  } catch (const tle::Interrupted&) {
  }
}

// An optional value as an event member: null when absent.
template <typename T>
json::Value or_null(const std::optional<T>& value) {
  json::Value member;
  if (value) member = json::Value(*value);
  return member;
}

const char* outcome_name(PingEvent::Outcome outcome) {
  switch (outcome) {
    case PingEvent::Outcome::reply:
      return "reply";
    case PingEvent::Outcome::no_reply:
      return "no_reply";
    case PingEvent::Outcome::unsure:
      return "unsure";
  }
  return "unsure";
}

// A ping, or pinging switched on or off, as an event line: a ping with the pass whose window holds it.
void write_ping_event(SimEvents& events, const PassSchedule& passes, const PingEvent& event) {
  json::Object members;
  if (event.kind != PingEvent::Kind::ping) {
    members.emplace_back("active", event.kind == PingEvent::Kind::started);
    members.emplace_back("norad_id", or_null(event.held));
    events.write("pinging", event.at, members);
    return;
  }
  const PassSchedule::Window window = passes.window_at(event.at);
  members.emplace_back("norad_id", or_null(event.held));
  members.emplace_back("outcome", outcome_name(event.outcome));
  members.emplace_back("tx", or_null(event.tx));
  members.emplace_back("rx", or_null(event.rx));
  members.emplace_back("reply_chance", or_null(event.reply_chance));
  members.emplace_back("pass_id", window.pass_id);
  members.emplace_back("ground_station_id", window.ground_station_id);
  members.emplace_back("since_los_s", or_null(window.since_previous_los_s));
  events.write("ping", event.at, members);
}

int run(const SimOptions& options) {
  const Scenario scenario = load_scenario(options.scenario);

  const std::string reference = scenario.reference_line1.empty()
                                    ? ""
                                    : scenario.reference_line1 + "\n" + scenario.reference_line2 + "\n";
  if (!reference.empty()) {
    print_line("SIM", "the operator's reference element set of our satellite:");
    print_line("SIM", scenario.reference_line1);
    print_line("SIM", scenario.reference_line2);
  }
  if (!options.write_catalogue.empty()) {
    tle::write_file_atomically(options.write_catalogue, catalogue_text(scenario));
    print_line("SIM", "wrote the catalogue of " + std::to_string(scenario.candidates.size()) +
                          " candidates to " + options.write_catalogue);
    return 0;
  }

  const fs::path state_dir = fs::absolute(options.state_dir);
  fs::create_directories(state_dir);
  tle::testing::TestCaOptions ca_options;
  ca_options.ca_name = "tle-sim throwaway CA";
  ca_options.valid_days = 7;
  const tle::testing::TlsFiles tls = tle::testing::make_test_certificates(state_dir / "tls", ca_options);
  print_line("SIM", "throwaway CA: " + tls.ca_cert.string());

  SimEvents events(options.events);
  LeafSpaceTracker leafspace(scenario.satellite_serial);
  const auto start = std::chrono::system_clock::now();
  GroundSegment ground(scenario, tls, leafspace, start, events);
  ground.start(options.mcs_port, options.spacetrack_port);
  print_line("SIM", "MCS API at " + ground.mcs_url());
  print_line("SIM",
             "Space-Track at " + ground.spacetrack_url() + " (account " + scenario.spacetrack_user + ")");

  const Candidate* ours = scenario.ours();
  char probability[32];
  std::snprintf(probability, sizeof probability, "%.2f", scenario.ping.reply_probability);
  print_line("SIM", "ping plug-in on Redis " + options.redis_host + ":" + std::to_string(options.redis_port) +
                        ", one ping every " + std::to_string(scenario.ping.interval.count()) +
                        " ms while ping:active is \"1\"; " +
                        (ours ? "NORAD " + ours->norad_id + " answers with probability " + probability
                              : std::string("no candidate answers")));
  print_line("SIM", std::to_string(scenario.candidates.size()) + " candidates; passes every " +
                        std::to_string(scenario.passes.interval.count()) + " s lasting " +
                        std::to_string(scenario.passes.duration.count()) + " s, the first in " +
                        std::to_string(scenario.passes.first_aos.count()) + " s");

  if (!reference.empty()) {
    tle::write_file_atomically(state_dir / "reference.tle", reference);
    print_line("SIM", "reference element set written to " + (state_dir / "reference.tle").string());
  }
  // Before sim.env, whose appearance tells that both services answer: a client that waits for it
  // finds this line first.
  events.write("ready", std::chrono::system_clock::now(),
               {{"mcs_url", ground.mcs_url()},
                {"spacetrack_url", ground.spacetrack_url()},
                {"ours", ours ? json::Value(ours->norad_id) : json::Value()},
                {"ping_interval_s", std::chrono::duration<double>(scenario.ping.interval).count()},
                {"first_aos", unix_seconds(ground.passes().aos(0))},
                {"pass_interval_s", static_cast<long long>(scenario.passes.interval.count())},
                {"pass_duration_s", static_cast<long long>(scenario.passes.duration.count())}});
  const fs::path env_path = state_dir / "sim.env";
  tle::write_private_file_atomically(
      env_path, "SSL_CERT_FILE=" + shell_value(tls.ca_cert.string()) + "\n" +
                    "SPACETRACK_BASE_URL=" + shell_value(ground.spacetrack_url()) + "\n" +
                    "SPACETRACK_USER=" + shell_value(scenario.spacetrack_user) + "\n" +
                    "SPACETRACK_PASS=" + shell_value(scenario.spacetrack_password) + "\n" +
                    "TLE_SIM_MCS_URL=" + shell_value(ground.mcs_url()) + "\n");
  print_line("SIM", "ready: " + env_path.string());

  tle::RedisOptions redis;
  redis.host = options.redis_host;
  redis.port = options.redis_port;
  redis.password = options.redis_password;
  redis.username = options.redis_user;
  redis.connect_timeout = std::chrono::seconds(2);
  redis.reply_timeout = std::chrono::seconds(2);
  std::optional<BeamSky> sky;
  BeamModel beam;
  if (scenario.beam) {
    sky.emplace(scenario, start);
    beam = [&sky](const HeldTle& held, std::chrono::system_clock::time_point now) {
      return sky->reply(held, now);
    };
    std::string stations;
    for (const GroundStation& gs : scenario.beam->stations) {
      char text[120];
      std::snprintf(text, sizeof text, "%s%s (%.2f, %.2f, beam half-angle %.2f deg)",
                    stations.empty() ? "" : ", ", gs.id.c_str(), gs.place.lat_deg, gs.place.lon_deg,
                    gs.half_angle_deg);
      stations += text;
    }
    print_line("SIM",
               "replies by geometry: each pass replays a real pass of the orbit LeafSpace holds over " +
                   stations + "; the reply chance falls with our satellite's angle off the beam's axis");
  }
  PingOutput output{print_line, print_error, {}};
  if (events.enabled()) {
    output.event = [&events, &ground](const PingEvent& event) {
      write_ping_event(events, ground.passes(), event);
    };
  }
  PingPlugin ping(redis, scenario.ping, leafspace, ours ? ours->norad_id : "", output, beam);

  auto next = std::chrono::steady_clock::now();
  while (!tle::interrupt_requested()) {
    ping.tick();
    next += scenario.ping.interval;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();  // fell behind
    sleep_until_or_stopped(next);
  }

  print_line("SIM", "stopping");
  ground.stop();
  std::error_code ignored;
  fs::remove(env_path, ignored);
  print_line("SIM", "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM set the stop flag; SIGPIPE is ignored: a client that hangs up mid-reply, or
  // a Redis server that goes away, must not end the simulator.
  tle::install_signal_handlers();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  SimOptions options;
  try {
    options = parse_sim_options(args);
  } catch (const UsageError& e) {
    std::cerr << SIM_USAGE << "\ntle-sim: error: " << e.what() << "\n";
    return 2;
  }
  if (options.help) {
    std::cout << SIM_USAGE;
    return 0;
  }
  if (options.version) {
    std::cout << "tle-sim " TLE_VERSION "\n";
    return 0;
  }
  try {
    return run(options);
  } catch (const ScenarioError& e) {
    print_error(e.what());
    return 2;
  } catch (const std::exception& e) {
    print_error(std::string("tle-sim: ") + e.what());
    return 1;
  }
}
