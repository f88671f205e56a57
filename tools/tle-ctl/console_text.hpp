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

// Each line made printable, the line breaks kept.
std::string printable_lines(std::string_view text);

// A value whose blanks at either end would be invisible is shown in quotes.
std::string shown_value(std::string_view value);

// "2026-12-17 21:30:00 UTC" of the clock's now.
std::string utc_now(Clock& clock);

// Asks `question` with " [y/N] "; true only for a yes. End of input is a no.
bool confirmed(std::ostream& out, std::istream& in, const std::string& question);

}  // namespace tle::ctl
