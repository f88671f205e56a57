// Timestamps: the daemon's own ISO 8601 output and the strict reader of pass times.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace tle {

// "2025-03-01T12:00:05.250000+00:00": UTC, six-digit fraction, left out when it is zero
// ("2025-03-01T12:00:05+00:00").
std::string iso_timestamp(TimePoint t);

// "2025-03-01T12:00:05Z": UTC to the whole second (the activity log's `iso`).
std::string iso_seconds_z(TimePoint t);

// Seconds since the Unix epoch with the fraction (the activity log's `timestamp`).
double unix_seconds(TimePoint t);

// A parsed time: the instant when the text carried an offset, otherwise a naive local time of day
// that cannot be compared with the UTC clock.
struct ParsedTime {
  // Instant (UTC) when `has_offset`; otherwise the wall-clock fields read as if UTC.
  TimePoint time;
  bool has_offset = false;
};

struct TimeFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown when a time without offset is compared with the UTC clock.
struct NaiveTimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a time in exactly these forms: YYYY-MM-DD, optionally one separator character of any kind
// and HH, HH:MM or HH:MM:SS (with a fraction of exactly 3 or 6 digits), optionally an offset
// +HH:MM, +HH:MM:SS or +HH:MM:SS.ffffff (or "-"). With `z_means_utc`, every "Z" is first replaced
// by "+00:00" (pass times from the MCS); without it a "Z" is a format error (push_timestamp).
// Throws TimeFormatError describing the fault.
ParsedTime parse_time(std::string_view text, bool z_means_utc);

// The instant of a parsed time; throws NaiveTimeError when it carries no offset.
TimePoint require_instant(const ParsedTime& t, std::string_view what);

}  // namespace tle
