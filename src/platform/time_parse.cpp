// The strict reader of pass times and of our own push timestamps.
//
// Exactly these forms are read, nothing else of ISO 8601:
//   YYYY-MM-DD
//   YYYY-MM-DD<one separator character>HH[:MM[:SS[.fff|.ffffff]]][<offset>]
//   <offset> = (+|-)HH:MM[:SS[.ffffff]]
// The separator may be any single character (normally "T" or a blank; a multi-byte UTF-8
// character counts as one). The date must exist in the Gregorian calendar, the time of day lie in
// 00:00:00 to 23:59:59, and the offset be less than 24 hours either way.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/timestamps.hpp"

namespace tle {
namespace {

using std::chrono::microseconds;

// The text as the operator should see it in a message: quoted, control bytes escaped.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "'";
}

class Reader {
 public:
  Reader(std::string_view original, std::string text) : original_(original), text_(std::move(text)) {}

  ParsedTime read() {
    const int year = digits(4, "a four-digit year");
    expect('-', "the date must be written YYYY-MM-DD");
    const int month = digits(2, "a two-digit month");
    expect('-', "the date must be written YYYY-MM-DD");
    const int day = digits(2, "a two-digit day");

    int hour = 0;
    int minute = 0;
    int second = 0;
    long long micros = 0;
    long long offset_micros = 0;
    bool has_offset = false;
    if (!at_end()) {
      skip_separator();
      if (at_end()) fail("a time of day must follow the separator");
      hour = digits(2, "a two-digit hour");
      if (peek() == ':') {
        ++pos_;
        minute = digits(2, "two-digit minutes");
        if (peek() == ':') {
          ++pos_;
          second = digits(2, "two-digit seconds");
          if (peek() == '.') {
            ++pos_;
            micros = fraction(false);
          }
        }
      }
      if (!at_end()) {
        const char sign = peek();
        if (sign != '+' && sign != '-') fail("unexpected text after the time of day");
        ++pos_;
        offset_micros = offset();
        if (sign == '-') offset_micros = -offset_micros;
        has_offset = true;
      }
      if (!at_end()) fail("unexpected text after the offset");
    }

    if (year < 1) fail("year 0 does not exist");
    if (month < 1 || month > 12) fail("month must be in 1..12");
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) fail("day is out of range for month");
    if (hour > 23) fail("hour must be in 0..23");
    if (minute > 59) fail("minute must be in 0..59");
    if (second > 59) fail("second must be in 0..59");

    const long long days = std::chrono::sys_days(date).time_since_epoch().count();
    const long long total =
        ((days * 24 + hour) * 60 + minute) * 60 * 1'000'000LL + second * 1'000'000LL + micros - offset_micros;
    using Period = TimePoint::duration;
    const long long lowest = std::chrono::duration_cast<microseconds>(Period::min()).count() + 1;
    const long long highest = std::chrono::duration_cast<microseconds>(Period::max()).count() - 1;
    if (total < lowest || total > highest) fail("the time lies outside the range this system can represent");
    return ParsedTime{TimePoint(std::chrono::duration_cast<Period>(microseconds(total))), has_offset};
  }

 private:
  [[noreturn]] void fail(std::string_view why) const {
    throw TimeFormatError(fmt::format("Invalid isoformat string: {} ({})", quoted(original_), why));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void expect(char c, std::string_view why) {
    if (peek() != c) fail(why);
    ++pos_;
  }

  int digits(std::size_t count, std::string_view what) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') fail(fmt::format("expected {}", what));
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // One character of any kind; a UTF-8 sequence counts as one character.
  void skip_separator() {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    std::size_t length = 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
    } else if (lead >= 0x80) {
      fail("the separator is not a valid UTF-8 character");
    }
    if (pos_ + length > text_.size()) fail("the separator is not a valid UTF-8 character");
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text_[pos_ + i]) & 0xc0) != 0x80) {
        fail("the separator is not a valid UTF-8 character");
      }
    }
    pos_ += length;
  }

  // The digits after ".": exactly 3 or 6 in a time of day, exactly 6 in an offset.
  long long fraction(bool in_offset) {
    const std::size_t start = pos_;
    long long value = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9' && pos_ - start < 7) {
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    const std::size_t count = pos_ - start;
    if (count == 6) return value;
    if (count == 3 && !in_offset) return value * 1000;
    fail(in_offset ? "a fraction of a second in the offset must have 6 digits"
                   : "a fraction of a second must have 3 or 6 digits");
  }

  // HH:MM, HH:MM:SS or HH:MM:SS.ffffff after the sign; less than 24 hours.
  long long offset() {
    const long long hours = digits(2, "an offset of the form HH:MM");
    expect(':', "the offset must be written HH:MM");
    const long long minutes = digits(2, "an offset of the form HH:MM");
    long long seconds = 0;
    long long micros = 0;
    if (peek() == ':') {
      ++pos_;
      seconds = digits(2, "offset seconds of two digits");
      if (peek() == '.') {
        ++pos_;
        micros = fraction(true);
      }
    }
    const long long total = ((hours * 60 + minutes) * 60 + seconds) * 1'000'000LL + micros;
    if (total >= 24LL * 3600 * 1'000'000LL) fail("the offset must be less than 24 hours");
    return total;
  }

  std::string_view original_;
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace

ParsedTime parse_time(std::string_view text, bool z_means_utc) {
  std::string prepared;
  prepared.reserve(text.size() + 8);
  for (const char c : text) {
    if (z_means_utc && c == 'Z') {
      prepared += "+00:00";
    } else {
      prepared += c;
    }
  }
  return Reader(text, std::move(prepared)).read();
}

TimePoint require_instant(const ParsedTime& t, std::string_view what) {
  if (!t.has_offset) {
    throw NaiveTimeError(
        fmt::format("can't compare offset-naive and offset-aware datetimes: {} has no UTC offset", what));
  }
  return t.time;
}

}  // namespace tle
