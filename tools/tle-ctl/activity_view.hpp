// The activity log (`tle_auto:log`, newest first) in readable form, and following it as it grows.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "functions/redis_state.hpp"
#include "platform/clock.hpp"

namespace tle::ctl {

// How often `log --follow` looks for new entries.
inline constexpr Seconds FOLLOW_POLL_INTERVAL{1.0};

// One entry as a line: UTC time, level, message and, when the entry has any, its data, e.g.
//   2025-03-01 13:00:05Z INFO  Picked next object: NORAD 61894  {'norad_id': '61894'}
// Control characters in the message are shown escaped so every entry stays on one line. A text
// that is not an entry (written by hand) is shown as it is, marked as such.
std::string format_entry(std::string_view entry_json);

// Prints the newest `count` entries, oldest first.
void print_recent(RedisState& store, int count, std::ostream& out);

// Prints the newest `count` entries, then every new entry as it appears, polling every
// FOLLOW_POLL_INTERVAL on `clock`. Returns only by a failure: Interrupted from the clock's sleep
// when the operator presses Ctrl+C, a Redis failure, or a failure when `out` can no
// longer be written (std::runtime_error: the reader of a pipe went away).
[[noreturn]] void follow(RedisState& store, int count, std::ostream& out, Clock& clock);

}  // namespace tle::ctl
