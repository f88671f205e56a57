// The strict reader of pass times (from the MCS, "Z" meaning UTC) and of our push timestamps.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/timestamps.hpp"

namespace tle {
namespace {

using namespace std::chrono;

// A UTC (or naive wall-clock) time from its fields.
TimePoint at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long long us = 0) {
  return TimePoint(sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s} +
                   microseconds{us});
}

struct Accepted {
  std::string text;
  bool z_means_utc;
  TimePoint expected;
  bool has_offset;
};

TEST(PassTimeReader, ReadsEveryAcceptedForm) {
  const std::vector<Accepted> cases = {
      // The examples that are read as instants.
      {"2025-03-01T12:00:00Z", true, at(2025, 3, 1, 12), true},
      {"2025-03-01T12:00:00.250Z", true, at(2025, 3, 1, 12, 0, 0, 250000), true},
      {"2025-03-01 12:00:00+00:00", true, at(2025, 3, 1, 12), true},
      {"2025-03-01T12:00Z", true, at(2025, 3, 1, 12), true},
      // ... and the one without offset.
      {"2025-03-01T12:00:00", true, at(2025, 3, 1, 12), false},
      // A date alone is midnight; an hour alone is a whole hour.
      {"2025-03-01", true, at(2025, 3, 1), false},
      {"2025-03-01T07", true, at(2025, 3, 1, 7), false},
      {"2025-03-01T07Z", true, at(2025, 3, 1, 7), true},
      // Six-digit fractions, offsets of both signs, with seconds and with a fraction.
      {"2025-03-01T12:00:00.123456Z", true, at(2025, 3, 1, 12, 0, 0, 123456), true},
      {"2025-03-01T12:00:00.123456+05:30", true, at(2025, 3, 1, 6, 30, 0, 123456), true},
      {"2025-03-01T12:00:00-08:00", true, at(2025, 3, 1, 20), true},
      {"2025-03-01T12:00:00+01:02:03", true, at(2025, 3, 1, 10, 57, 57), true},
      {"2025-03-01T12:00:00+00:00:00.500000", true, at(2025, 3, 1, 11, 59, 59, 500000), true},
      {"2025-03-01T23:59:59.999999-23:59", true, at(2025, 3, 2, 23, 58, 59, 999999), true},
      {"2025-03-01T00:00:00+23:59:59.999999", true, at(2025, 2, 28, 0, 0, 0, 1), true},
      // The separator may be any one character, a multi-byte one too, even a sign.
      {"2025-03-01t12:00:00Z", true, at(2025, 3, 1, 12), true},
      {"2025-03-01_12:00:00Z", true, at(2025, 3, 1, 12), true},
      {"2025-03-01\xc3\xa9"
       "12:00Z",
       true, at(2025, 3, 1, 12), true},
      {"2025-03-01+00:00", true, at(2025, 3, 1), false},
      // Calendar edges: leap days, the year's last second.
      {"2024-02-29T00:00:00Z", true, at(2024, 2, 29), true},
      {"2000-02-29", true, at(2000, 2, 29), false},
      {"2025-12-31T23:59:59Z", true, at(2025, 12, 31, 23, 59, 59), true},
      // Our own push timestamps: "+00:00", fraction left out when zero.
      {"2025-03-01T12:00:05.250000+00:00", false, at(2025, 3, 1, 12, 0, 5, 250000), true},
      {"2025-03-01T12:00:05+00:00", false, at(2025, 3, 1, 12, 0, 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedTime parsed;
    ASSERT_NO_THROW(parsed = parse_time(c.text, c.z_means_utc));
    EXPECT_EQ(parsed.has_offset, c.has_offset);
    EXPECT_EQ(parsed.time, c.expected);
  }
}

struct Refused {
  std::string text;
  bool z_means_utc;
  std::string reason;  // part of the error's description
};

TEST(PassTimeReader, RefusesEverythingElse) {
  const std::vector<Refused> cases = {
      // The examples of parse failures.
      {"2025-03-01T12:00:00.25Z", true, "3 or 6 digits"},
      {"2025-03-01T12:00:00+0000", true, "HH:MM"},
      {"20250301T120000Z", true, "YYYY-MM-DD"},
      {"2025-03-01T120000Z", true, "after the time of day"},
      // Other shapes.
      {"", true, "four-digit year"},
      {"2025-3-01", true, "two-digit month"},
      {"2025-03-1", true, "two-digit day"},
      {"2025/03/01", true, "YYYY-MM-DD"},
      {" 2025-03-01", true, "four-digit year"},
      {"2025-03-01T", true, "must follow the separator"},
      {"2025-03-01TT12:00", true, "two-digit hour"},
      {"2025-03-01T1", true, "two-digit hour"},
      {"2025-03-01T12:", true, "two-digit minutes"},
      {"2025-03-01T12:0", true, "two-digit minutes"},
      {"2025-03-01T12:00:", true, "two-digit seconds"},
      {"2025-03-01T12:00:00.", true, "3 or 6 digits"},
      {"2025-03-01T12:00:00.1234", true, "3 or 6 digits"},
      {"2025-03-01T12:00:00.1234567", true, "3 or 6 digits"},
      {"2025-03-01T12:00.500Z", true, "after the time of day"},
      {"2025-03-01T12:00:00 +00:00", true, "after the time of day"},
      {"2025-03-01T12:00:00Z\n", true, "after the offset"},
      {"2025-03-01T12:00:00ZZ", true, "after the offset"},
      {"2025-03-01T12:00:00z", true, "after the time of day"},
      {"2025-03-01T12:00:00+05", true, "HH:MM"},
      {"2025-03-01T12:00:00+05:30:00.123", true, "6 digits"},
      {"2025-03-01T12:00:00+05:30:00.1234567", true, "6 digits"},
      {"2025-03-01\xff"
       "12:00Z",
       true, "UTF-8"},
      // "Z" means UTC only in pass times.
      {"2025-03-01T12:00:00Z", false, "after the time of day"},
      // Values that are not a real date, time of day or offset.
      {"2025-13-01", true, "month"},
      {"2025-00-10", true, "month"},
      {"2025-02-29", true, "day is out of range"},
      {"1900-02-29", true, "day is out of range"},
      {"2025-04-31", true, "day is out of range"},
      {"2025-01-00", true, "day is out of range"},
      {"0000-01-01", true, "year 0"},
      {"2025-03-01T24:00Z", true, "hour"},
      {"2025-03-01T12:60Z", true, "minute"},
      {"2025-03-01T12:00:60Z", true, "second"},
      {"2025-03-01T12:00:00+24:00", true, "less than 24 hours"},
      {"2025-03-01T12:00:00-24:00", true, "less than 24 hours"},
      // Real dates that the system's clock cannot hold are refused instead of wrapping around.
      {"9999-12-31T23:59:59Z", true, "outside the range"},
      {"0001-01-01", true, "outside the range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_time(c.text, c.z_means_utc);
      ADD_FAILURE() << "accepted";
    } catch (const TimeFormatError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Invalid isoformat string: '"), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

TEST(PassTimeReader, ErrorNamesTheTextAsReceived) {
  try {
    parse_time("2025-03-01T12:00:00.25Z", true);
    FAIL() << "accepted";
  } catch (const TimeFormatError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid isoformat string: '2025-03-01T12:00:00.25Z' "
              "(a fraction of a second must have 3 or 6 digits)");
  }
  try {
    parse_time("bad\ttext'", true);
    FAIL() << "accepted";
  } catch (const TimeFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("'bad\\x09text\\''"), std::string::npos) << e.what();
  }
}

TEST(PassTimeReader, InstantsWithDifferentOffsetsCompareAsPointsInTime) {
  const auto utc = parse_time("2025-03-01T10:00:00Z", true).time;
  EXPECT_EQ(parse_time("2025-03-01T12:00:00+02:00", true).time, utc);
  EXPECT_EQ(parse_time("2025-03-01T05:30:00-04:30", true).time, utc);
  EXPECT_EQ(parse_time("2025-03-01 10:00:00.000+00:00", true).time, utc);

  // The later date in the text is the earlier instant.
  const auto east = parse_time("2025-03-01T00:30:00+01:00", true).time;  // 2025-02-28 23:30 UTC
  const auto west = parse_time("2025-02-28T23:45:00-00:30", true).time;  // 2025-03-01 00:15 UTC
  EXPECT_LT(east, west);
  EXPECT_EQ(west - east, minutes(45));
}

TEST(PassTimeReader, TimeWithoutOffsetCannotBeComparedWithTheClock) {
  const auto naive = parse_time("2025-03-01T12:00:00", true);
  try {
    require_instant(naive, "AOS");
    FAIL() << "a naive time was taken as an instant";
  } catch (const NaiveTimeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("can't compare offset-naive and offset-aware datetimes"), std::string::npos) << what;
    EXPECT_NE(what.find("AOS"), std::string::npos) << what;
  }
  EXPECT_EQ(require_instant(parse_time("2025-03-01T12:00:00+01:00", true), "AOS"), at(2025, 3, 1, 11));
}

}  // namespace
}  // namespace tle
