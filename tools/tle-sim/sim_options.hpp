// The simulator's command line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tle::sim {

struct SimOptions {
  std::string scenario;
  std::string state_dir;
  std::string write_catalogue;  // set: write the scenario's catalogue there and exit
  std::string events;           // set: the simulator's events as JSON lines in this file
  std::string redis_host = "127.0.0.1";
  int redis_port = 6379;
  std::optional<std::string> redis_password;
  std::optional<std::string> redis_user;  // absent: the password alone (Redis's default user)
  int mcs_port = 0;                       // 0: a free port
  int spacetrack_port = 0;
  bool help = false;
  bool version = false;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Long options, each with one value, as "--name value" or "--name=value". Throws UsageError.
SimOptions parse_sim_options(const std::vector<std::string>& args);

extern const char* const SIM_USAGE;

}  // namespace tle::sim
