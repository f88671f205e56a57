// The console's connection to the daemon's Redis store: short-tempered (a console must not hang on
// a stopped server). Keys, state names and what is read go through the store (RedisState).
#pragma once

#include <memory>
#include <string>

#include "ctl_options.hpp"
#include "functions/redis_state.hpp"

namespace tle::ctl {

// The store, after one quick connection attempt; every later command has short time-outs too.
// Throws RedisError with the address and the reason.
std::unique_ptr<RedisState> open_store(const CtlOptions& opts);

}  // namespace tle::ctl
