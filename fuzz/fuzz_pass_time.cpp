// The pass-time reader, in both modes: it never fails other than with TimeFormatError, and what it
// accepts is a sane time. A time with an offset is an instant: written by the daemon's own
// formatter and read again, it is the same instant.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/timestamps.hpp"

using tle::fuzz::require;
using namespace std::chrono;

namespace {

std::optional<tle::ParsedTime> read(std::string_view text, bool z_means_utc) {
  try {
    return tle::parse_time(text, z_means_utc);
  } catch (const tle::TimeFormatError&) {
    return std::nullopt;
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int number(std::string_view digits) {
  int v = 0;
  for (const char c : digits) v = v * 10 + (c - '0');
  return v;
}

// The date as written at the start of an accepted text.
sys_days written_date(std::string_view text) {
  return sys_days(year{number(text.substr(0, 4))} / number(text.substr(5, 2)) / number(text.substr(8, 2)));
}

void check_accepted(std::string_view text, const tle::ParsedTime& t) {
  require(text.size() >= 10 && is_digit(text[0]) && is_digit(text[3]) && text[4] == '-' && text[7] == '-',
          "an accepted time starts with YYYY-MM-DD", text);
  require(t.time.time_since_epoch() % microseconds(1) == nanoseconds(0),
          "an accepted time is a whole number of microseconds", text);
  require(t.time > tle::TimePoint::min() && t.time < tle::TimePoint::max(),
          "an accepted time lies inside the clock's range", text);
  if (!t.has_offset) {
    // Wall-clock fields read as if UTC: the date as written, and a date alone is midnight.
    const std::string again = tle::iso_timestamp(t.time);
    require(again.compare(0, 10, text.substr(0, 10)) == 0, "a time without offset keeps its date", text,
            again);
    if (text.size() == 10) require(t.time == floor<days>(t.time), "a date alone is midnight", text);
    return;
  }
  // An offset is less than a day: the instant lies within a day of the date as written.
  const auto utc_day = floor<days>(t.time);
  require(utc_day >= written_date(text) - days(1) && utc_day <= written_date(text) + days(1),
          "an instant lies within a day of its written date", text);
  const std::string iso = tle::iso_timestamp(t.time);
  const auto back = read(iso, false);
  require(back && back->has_offset && back->time == t.time,
          "the daemon's timestamp of an instant reads back as the same instant", text, iso);
  const std::string whole_z = tle::iso_seconds_z(t.time);
  const auto back_z = read(whole_z, true);
  require(back_z && back_z->has_offset && back_z->time == floor<seconds>(t.time),
          "the whole-second Z form reads back as the instant to the second", text, whole_z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tle::fuzz::as_text(data, size);
  const auto plain = read(text, false);
  const auto z_utc = read(text, true);
  if (plain) check_accepted(text, *plain);
  if (z_utc) check_accepted(text, *z_utc);
  if (text.find('Z') == std::string_view::npos) {
    // Without a "Z" the two modes are the same reader.
    require(plain.has_value() == z_utc.has_value(), "without a Z both modes accept or refuse alike", text);
    if (plain) {
      require(plain->time == z_utc->time && plain->has_offset == z_utc->has_offset,
              "without a Z both modes read the same time", text);
    }
  }
  if (plain) {
    try {
      require(tle::require_instant(*plain, "fuzz") == plain->time && plain->has_offset,
              "require_instant gives the instant of a time with offset", text);
    } catch (const tle::NaiveTimeError&) {
      require(!plain->has_offset, "require_instant refuses only a time without offset", text);
    }
  }
  return 0;
}
