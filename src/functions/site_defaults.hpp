// Defaults that depend on the site the daemon runs at, in one place for the daemon and the
// console: the mission control server's host name (a build-time setting), the MCS URL built from
// it, the Redis password taken from the environment, and the Space-Track request ledger.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tle {

// The mission control server's host name, a build-time setting (CMake cache variable
// TLE_MCS_HOST). Redis runs on the same server, so it is also the default Redis host.
const char* mcs_host();

// "https://<mcs host>".
std::string default_mcs_url();

// The Redis password: `given` when it is present and not empty, else REDIS_PASSWORD from the
// environment when set and not empty, else none. The environment lets the password stay off the
// command line, where every local user can read it (ps, systemctl show).
std::optional<std::string> redis_password_or_environment(const std::optional<std::string>& given);

// The file through which every process of this installation that uses the Space-Track account
// (the daemon, tle-ctl) shares the service's request limits: config/.spacetrack_requests under the
// installation root.
std::filesystem::path spacetrack_request_ledger_path();

}  // namespace tle
