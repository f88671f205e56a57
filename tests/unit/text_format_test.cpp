// The texts that log lines show: maps rendered as {'key': value}, True/False, fixed-point numbers,
// and the daemon's own timestamps.
#include "platform/text_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "platform/timestamps.hpp"

namespace tle {
namespace {

using json::Array;
using json::Object;
using json::Value;

TEST(RenderMap, ShowsTheDefaultConfigurationAsTheStatusLineDoes) {
  const Value config(Object{{"passes_per_tle", Value(3)},
                            {"confirm_wait_mins", Value(40)},
                            {"satellite_serial", Value("HLX-4B")},
                            {"leafspace_id", Value("10200")}});
  EXPECT_EQ(render_map(config),
            "{'passes_per_tle': 3, 'confirm_wait_mins': 40, 'satellite_serial': 'HLX-4B', 'leafspace_id': "
            "'10200'}");
}

struct ValueCase {
  const char* name;
  Value value;
  const char* expected;
};

TEST(RenderMap, RendersEveryKindOfValueAsPythonReprDoes) {
  const ValueCase cases[] = {
      {"true", Value(true), "True"},
      {"false", Value(false), "False"},
      {"null", Value(), "None"},
      {"negative integer", Value(-12), "-12"},
      {"integer beyond 64 bits", Value(json::Integer{"123456789012345678901234567890"}),
       "123456789012345678901234567890"},
      {"float with fraction", Value(2.5), "2.5"},
      {"whole float", Value(100.0), "100.0"},
      {"large float", Value(1e16), "1e+16"},
      {"small float", Value(0.00001), "1e-05"},
      {"nan", Value(std::numeric_limits<double>::quiet_NaN()), "nan"},
      {"minus infinity", Value(-std::numeric_limits<double>::infinity()), "-inf"},
      {"empty map", Value::object(), "{}"},
      {"empty list", Value::array(), "[]"},
      {"list", Value(Array{Value(1), Value("a"), Value(), Value(false)}), "[1, 'a', None, False]"},
      {"nested",
       Value(Object{{"a", Value(Object{{"b", Value(Array{Value(1.5), Value::object()})}})}, {"c", Value()}}),
       "{'a': {'b': [1.5, {}]}, 'c': None}"},
      {"key order kept", Value(Object{{"z", Value(1)}, {"a", Value(2)}}), "{'z': 1, 'a': 2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_map(c.value), c.expected) << c.name;
}

struct TextCase {
  const char* text;
  const char* repr;
};

TEST(RenderMap, QuotesTextsAsPythonReprDoes) {
  // Expected values are what Python 3 prints for repr() of the same text.
  const TextCase cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},            // é is printable: kept
      {"\xf0\x9f\x9b\xb0", "'\xf0\x9f\x9b\xb0'"},  // U+1F6F0 satellite: kept
      {"a\xc2\xa0"
       "b",
       "'a\\xa0b'"},                          // no-break space
      {"\xc2\x85", "'\\x85'"},                // C1 control
      {"\xe2\x80\xa8", "'\\u2028'"},          // line separator
      {"\xef\xbb\xbf", "'\\ufeff'"},          // byte-order mark
      {"\xee\x80\x80", "'\\ue000'"},          // private use
      {"\xf3\xb0\x80\x80", "'\\U000f0000'"},  // supplementary private use
      {"/ slash", "'/ slash'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_map(Value(c.text)), c.repr) << c.text;
    // Keys follow the same rules.
    EXPECT_EQ(render_map(Value(Object{{c.text, Value(1)}})), std::string("{") + c.repr + ": 1}") << c.text;
  }
}

TEST(RenderMap, ShowsBytesThatAreNotUtf8AsHexEscapes) {
  EXPECT_EQ(render_map(Value(std::string("a\xff"
                                         "b\xc3"))),
            "'a\\xffb\\xc3'");
  EXPECT_EQ(render_map(Value(std::string("\xed\xa0\x80"))), "'\\xed\\xa0\\x80'");  // encoded surrogate
}

TEST(PyBool, IsTrueOrFalse) {
  EXPECT_STREQ(py_bool(true), "True");
  EXPECT_STREQ(py_bool(false), "False");
}

TEST(Fixed, RoundsTheBinaryValueAsPrintfAndPythonDo) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {2.5, 0, "2"},          {3.5, 0, "4"},     {0.45, 1, "0.5"},   {1.25, 1, "1.2"},
      {1.35, 1, "1.4"},       {-0.5, 0, "-0"},   {-1e-9, 1, "-0.0"}, {12.0, 2, "12.00"},
      {1234.5678, 0, "1235"}, {40.0, 1, "40.0"}, {59.99, 1, "60.0"}, {1e20, 0, "100000000000000000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fixed(c.value, c.decimals), c.expected) << c.value << " " << c.decimals;
}

// ---- timestamps ----

TimePoint at(long long seconds, long long micros = 0) {
  return TimePoint(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(micros));
}

TEST(Timestamps, IsoTimestampHasSixDigitFractionOnlyWhenNotZero) {
  EXPECT_EQ(iso_timestamp(at(1740830405, 250000)), "2025-03-01T12:00:05.250000+00:00");
  EXPECT_EQ(iso_timestamp(at(1740830405)), "2025-03-01T12:00:05+00:00");
  EXPECT_EQ(iso_timestamp(at(1740830405, 1)), "2025-03-01T12:00:05.000001+00:00");
  EXPECT_EQ(iso_timestamp(at(0)), "1970-01-01T00:00:00+00:00");
  // Leap day and the last microsecond of a year.
  EXPECT_EQ(iso_timestamp(at(1709164800)), "2024-02-29T00:00:00+00:00");
  EXPECT_EQ(iso_timestamp(at(1735689599, 999999)), "2024-12-31T23:59:59.999999+00:00");
  // Nanoseconds below the microsecond are dropped, not rounded up.
  EXPECT_EQ(iso_timestamp(at(1740830405) + std::chrono::nanoseconds(999)), "2025-03-01T12:00:05+00:00");
  // Before the epoch the time still rounds down.
  EXPECT_EQ(iso_timestamp(at(-1, 500000)), "1969-12-31T23:59:59.500000+00:00");
}

TEST(Timestamps, IsoSecondsZDropsTheFraction) {
  EXPECT_EQ(iso_seconds_z(at(1740830405, 999999)), "2025-03-01T12:00:05Z");
  EXPECT_EQ(iso_seconds_z(at(1750000000)), "2025-06-15T15:06:40Z");
}

TEST(Timestamps, UnixSecondsKeepsTheMicroseconds) {
  EXPECT_EQ(unix_seconds(at(1750000000)), 1750000000.0);
  EXPECT_EQ(unix_seconds(at(1750000000, 250000)), 1750000000.25);
  // The shortest text of the value shows the six decimals and no noise digits.
  EXPECT_EQ(json::format_double(unix_seconds(at(1749140735, 171682))), "1749140735.171682");
  EXPECT_EQ(json::format_double(unix_seconds(at(1750000000, 123456))), "1750000000.123456");
  EXPECT_EQ(json::format_double(unix_seconds(at(1750000000, 100000))), "1750000000.1");
}

}  // namespace
}  // namespace tle
