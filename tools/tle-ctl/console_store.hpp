// The console's reading of the daemon's Redis store: a short-tempered connection (a console must
// not hang on a stopped server) and the few raw reads the commands share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctl_options.hpp"
#include "functions/redis_state.hpp"
#include "platform/record.hpp"

namespace tle::ctl {

inline constexpr const char* RUN_FLAG = "automation:running";
inline constexpr const char* PING_FLAG = "ping:active";

// "tle_auto:<suffix>".
std::string prefixed(const char* suffix);

// The store, after one quick connection attempt; every later command has short time-outs too.
// Throws RedisError with the address and the reason.
std::unique_ptr<RedisState> open_store(const CtlOptions& opts);

// A string key's value; nullopt when the key does not exist.
std::optional<std::string> get_text(RedisState& store, const std::string& key);

// A hash's fields as stored (empty when the key does not exist).
Record read_hash(RedisState& store, const std::string& key);

// A connection named DAEMON_CLIENT_NAME in CLIENT LIST, with the seconds since its last command.
struct DaemonConnection {
  std::string idle_seconds;
};

// The daemon's connections; throws RedisReplyError when CLIENT LIST is refused to this user.
std::vector<DaemonConnection> daemon_connections(RedisState& store);

}  // namespace tle::ctl
