// Small helpers shared by the state handlers (internal to the state machine module).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/json_text.hpp"
#include "platform/record.hpp"

namespace tle {
class BlobManager;
class RedisState;
struct AutomationConfig;
}  // namespace tle

namespace tle::sm {

// The run flag was withdrawn while a handler waited for the catalogue writers' lock: the turn
// ends there (the driver loop takes it quietly), and the next turn's stop check goes to idle.
struct CatalogueWaitAbandoned : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The catalogue writers' lock for a handler. While another program holds it, the run flag is read
// about every FileLock::WATCH_INTERVAL, as during a limiter wait (withdrawn: the wait ends
// with CatalogueWaitAbandoned), and a wait that passes CATALOGUE_WAIT_NOTICE is told once in the
// activity log ("Catalogue locked by another program, waiting", warn).
inline constexpr Seconds CATALOGUE_WAIT_NOTICE{10.0};
FileLock lock_catalogue(BlobManager& blob, RedisState& redis, Clock& clock);

// The logger "tle_auto.state_machine".
const std::shared_ptr<spdlog::logger>& log();

// A JSON member as the text the Redis records hold: absent or null -> "", a text unchanged, any
// other value as its JSON text.
std::string text_of(const json::Value* value);

// A value as it reads in a message: texts unchanged, None, True/False, numbers, JSON-like
// rendering for containers.
std::string display(const json::Value& value);

// A count field of a Redis record as an integer; `fallback` when the field is absent or empty.
// Anything else than a decimal integer fails with a message naming the record and field.
long long count_field(const Record& record, std::string_view field, long long fallback);

// The first `n` characters of a text (bytes: element lines are ASCII).
inline std::string_view head(std::string_view text, std::size_t n) {
  return text.substr(0, std::min(n, text.size()));
}

// The satellite serial and LeafSpace ID the current candidate is tested as: those written into its
// record at its upload, or the configuration's for a record without them (not uploaded yet, or
// written by an older daemon). When the configuration names another pair, a "warn" entry says that the change
// is taken at the next pick, once per change (the announced pair is kept in the record).
struct TestedSatellite {
  std::string serial;
  std::string leafspace_id;
};
TestedSatellite tested_satellite(RedisState& redis, const Record& current, const AutomationConfig& config);

}  // namespace tle::sm
