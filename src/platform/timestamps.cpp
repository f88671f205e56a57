#include "platform/timestamps.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tle {
namespace {

using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

struct Civil {
  int year;
  unsigned month;
  unsigned day;
  long long hour;
  long long minute;
  long long second;
  long long micros;  // 0..999999
};

// Splits a time into UTC calendar fields, rounding down to the microsecond (also before 1970).
Civil to_civil(TimePoint t) {
  const auto us = floor<microseconds>(t);
  const auto day = floor<std::chrono::days>(us);
  const year_month_day ymd{sys_days(day)};
  const long long in_day = (us - day).count();
  return Civil{
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      in_day / 3'600'000'000LL,     in_day / 60'000'000LL % 60,         in_day / 1'000'000LL % 60,
      in_day % 1'000'000LL};
}

std::string date_time(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

}  // namespace

std::string iso_timestamp(TimePoint t) {
  const Civil c = to_civil(t);
  if (c.micros == 0) return date_time(c) + "+00:00";
  return fmt::format("{}.{:06d}+00:00", date_time(c), c.micros);
}

std::string iso_seconds_z(TimePoint t) {
  return date_time(to_civil(t)) + "Z";
}

double unix_seconds(TimePoint t) {
  // Whole microseconds since the epoch fit a double exactly, so the one division below gives the
  // double nearest to the decimal value and its shortest text shows at most six decimals.
  const long long us = floor<microseconds>(t).time_since_epoch().count();
  return static_cast<double>(us) / 1e6;
}

}  // namespace tle
