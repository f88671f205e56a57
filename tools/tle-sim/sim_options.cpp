#include "sim_options.hpp"

#include <charconv>
#include <cstdlib>

#include "functions/site_defaults.hpp"

namespace tle::sim {

const char* const SIM_USAGE =
    R"(usage: tle-sim --scenario FILE --state-dir DIR [--redis-host HOST] [--redis-port PORT]
               [--redis-password PASSWORD] [--redis-user NAME] [--mcs-port PORT]
               [--spacetrack-port PORT] [--events FILE]
       tle-sim --scenario FILE --write-catalogue FILE

Ground-segment simulator for the TLE automation daemon: serves the MCS REST API and a Space-Track
look-alike over HTTPS on 127.0.0.1 with a throwaway CA, and plays the ping plug-in against Redis,
as the scenario file says. Prints one line per request received and per ping.

options:
  -h, --help                 show this help and exit
  --version                  show the version and exit
  --scenario FILE            scenario (JSON; see tools/tle-sim/README.md)
  --state-dir DIR            where the CA (DIR/tls/ca.pem) and DIR/sim.env are written
  --redis-host HOST          Redis of the ping plug-in (default: 127.0.0.1)
  --redis-port PORT          (default: 6379)
  --redis-password PASSWORD  (default: $REDIS_PASSWORD, else none)
  --redis-user NAME          Redis user of the plug-in (AUTH NAME PASSWORD; default: the password
                             alone, Redis's default user)
  --mcs-port PORT            port of the MCS API (default: a free one)
  --spacetrack-port PORT     port of the Space-Track look-alike (default: a free one)
  --events FILE              also write every request, fault and ping as one JSON object per
                             line to FILE (emptied at the start; see tools/tle-sim/README.md)
  --write-catalogue FILE     write the scenario's catalogue file (all_objects.json) and exit

DIR/sim.env holds SSL_CERT_FILE, SPACETRACK_BASE_URL, SPACETRACK_USER, SPACETRACK_PASS and
TLE_SIM_MCS_URL for the daemon; it appears once both services answer and is removed at exit.
SIGINT or SIGTERM stops the simulator.
)";

namespace {

int parse_port(const std::string& name, const std::string& text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    throw UsageError("argument " + name + ": invalid port: '" + text + "'");
  }
  return port;
}

}  // namespace

SimOptions parse_sim_options(const std::vector<std::string>& args) {
  SimOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "-h" || name == "--help") {
      options.help = true;
      return options;
    }
    if (name == "--version") {
      options.version = true;
      return options;
    }
    if (name.rfind("--", 0) != 0) throw UsageError("unexpected argument: " + name);
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
      value = args[++i];
    }
    if (!value) throw UsageError("argument " + name + ": expected one value");
    if (name == "--scenario") {
      options.scenario = *value;
    } else if (name == "--state-dir") {
      options.state_dir = *value;
    } else if (name == "--events") {
      options.events = *value;
    } else if (name == "--write-catalogue") {
      options.write_catalogue = *value;
    } else if (name == "--redis-host") {
      options.redis_host = *value;
    } else if (name == "--redis-port") {
      options.redis_port = parse_port(name, *value);
    } else if (name == "--redis-password") {
      options.redis_password = *value;
    } else if (name == "--redis-user") {
      options.redis_user = *value;
    } else if (name == "--mcs-port") {
      options.mcs_port = parse_port(name, *value);
    } else if (name == "--spacetrack-port") {
      options.spacetrack_port = parse_port(name, *value);
    } else {
      throw UsageError("unrecognized option: " + name);
    }
  }
  // As the daemon and tle-ctl: the password may stay off the command line.
  options.redis_password = redis_password_or_environment(options.redis_password);
  if (options.scenario.empty()) throw UsageError("--scenario is required");
  if (options.state_dir.empty() && options.write_catalogue.empty()) {
    throw UsageError("--state-dir is required (or --write-catalogue)");
  }
  return options;
}

}  // namespace tle::sim
