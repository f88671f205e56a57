// Text the console shows: values from Redis and files made safe for a terminal, times, questions.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace tle::ctl {

// Control characters would break a line of the output (or drive the terminal): each becomes '?'.
std::string printable(std::string_view text);

// Control characters shown escaped ("\\n", "\\t", "\\x1b"), so that a text of any content stays on
// one line and can still be read exactly (the activity log's messages).
std::string one_line(std::string_view text);

// Each line made printable, the line breaks kept.
std::string printable_lines(std::string_view text);

// A value whose blanks at either end would be invisible is shown in quotes.
std::string shown_value(std::string_view value);

// "2026-12-17 21:30:00 UTC" of the clock's now.
std::string utc_now(Clock& clock);

// A time as UTC in a strftime `format`, to the whole second (rounded down); "?" for a time the
// calendar cannot hold.
std::string utc_text(double unix_seconds, const char* format);
std::string utc_text(TimePoint t, const char* format);

// A time to come for a line of the status: "16:45:58Z" on the day of `now` (UTC), otherwise
// "2026-12-18 16:45:58Z"; rounded up to the whole second, so that what it announces never comes
// before the time shown.
std::string time_of_day(TimePoint t, TimePoint now);

// How long until `t`: "in 1 h 12 min", "in 12 min", "in 40 s"; "now" when it is due (or past).
// Minutes are whole minutes, rounded down (the countdown never promises more time than there is).
std::string countdown(TimePoint t, TimePoint now);

// Asks `question` with " [y/N] "; true only for a yes. End of input is a no.
bool confirmed(std::ostream& out, std::istream& in, const std::string& question);

}  // namespace tle::ctl
