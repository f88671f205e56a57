#include "platform/element_set.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

namespace tle::orbit {
namespace {

constexpr double kMinutesPerDay = 1440.0;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Columns `first`..`last` (1-based, inclusive) of a line known to be long enough.
std::string_view columns(std::string_view line, std::size_t first, std::size_t last) {
  return line.substr(first - 1, last - first + 1);
}

[[noreturn]] void bad_field(int line_no, std::string_view what, std::string_view text) {
  throw ElementSetError("Element line " + std::to_string(line_no) + ": " + std::string(what) + " '" +
                        std::string(text) + "' is not a number");
}

// A decimal number with optional sign ("+" accepted) and optional point; blanks around it allowed.
double decimal(int line_no, std::string_view what, std::string_view field) {
  std::string_view text = trim(field);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') bad_field(line_no, what, field);
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) bad_field(line_no, what, field);
  return negative ? -value : value;
}

// The eight-column form with an implied leading point and a power of ten: " 28098-4" is
// 0.28098e-4, "-16670+0" is -0.16670, "+00000-0" and "00000 0" are zero.
double implied_decimal(int line_no, std::string_view what, std::string_view field) {
  const std::string_view mantissa = field.substr(0, 6);  // sign column and five digits
  const std::string_view exponent = field.substr(6, 2);  // sign column and one digit
  const char exp_sign = exponent[0];
  if (exp_sign != ' ' && exp_sign != '+' && exp_sign != '-') bad_field(line_no, what, field);
  if (exponent[1] < '0' || exponent[1] > '9') bad_field(line_no, what, field);
  const std::string_view digits = trim(mantissa);
  if (digits.empty()) bad_field(line_no, what, field);
  const double m = decimal(line_no, what, digits);
  const std::string_view unsigned_digits =
      (digits.front() == '+' || digits.front() == '-') ? digits.substr(1) : digits;
  for (const char c : unsigned_digits) {
    if (c < '0' || c > '9') bad_field(line_no, what, field);
  }
  const int e = (exponent[1] - '0') * (exp_sign == '-' ? -1 : 1);
  return m * std::pow(10.0, e - static_cast<int>(unsigned_digits.size()));
}

// Days from 1970-01-01 to the first of January of `year` (proleptic Gregorian; negative before
// 1970), by the same civil calendar as the timestamps.
long long days_to_new_year(int year) {
  using namespace std::chrono;
  return sys_days(std::chrono::year{year} / January / 1).time_since_epoch().count();
}

void check_line(std::string_view line, char number) {
  if (line.size() < 68 || line[0] != number || line[1] != ' ') {
    throw ElementSetError(std::string("Not element line ") + number + ": '" +
                          std::string(line.substr(0, 80)) + "'");
  }
}

}  // namespace

double ElementSet::period_minutes() const {
  return kMinutesPerDay / mean_motion_rev_day;
}

ElementSet parse_element_set(std::string_view line1, std::string_view line2) {
  while (!line1.empty() && (line1.back() == '\r' || line1.back() == '\n')) line1.remove_suffix(1);
  while (!line2.empty() && (line2.back() == '\r' || line2.back() == '\n')) line2.remove_suffix(1);
  check_line(line1, '1');
  check_line(line2, '2');
  ElementSet set;
  set.catalogue_number = std::string(trim(columns(line1, 3, 7)));
  if (set.catalogue_number.empty() || set.catalogue_number != trim(columns(line2, 3, 7))) {
    throw ElementSetError("Element lines of different objects: '" + std::string(columns(line1, 3, 7)) +
                          "' and '" + std::string(columns(line2, 3, 7)) + "'");
  }

  const double year2 = decimal(1, "epoch year", columns(line1, 19, 20));
  if (year2 < 0 || year2 > 99 || year2 != std::floor(year2))
    bad_field(1, "epoch year", columns(line1, 19, 20));
  set.epoch_year = static_cast<int>(year2) + (year2 < 57 ? 2000 : 1900);
  set.epoch_day = decimal(1, "epoch day", columns(line1, 21, 32));
  if (!(set.epoch_day >= 1.0 && set.epoch_day < 367.0)) bad_field(1, "epoch day", columns(line1, 21, 32));
  set.epoch_unix = (static_cast<double>(days_to_new_year(set.epoch_year)) + set.epoch_day - 1.0) * 86400.0;
  set.ndot = decimal(1, "mean motion derivative", columns(line1, 34, 43));
  set.nddot = implied_decimal(1, "second derivative", columns(line1, 45, 52));
  set.bstar = implied_decimal(1, "drag term", columns(line1, 54, 61));

  set.inclination_deg = decimal(2, "inclination", columns(line2, 9, 16));
  set.raan_deg = decimal(2, "right ascension", columns(line2, 18, 25));
  // Seven columns with an implied leading point, a blank read as 0: " 185966" is 0.0185966.
  const std::string_view ecc_field = columns(line2, 27, 33);
  std::string ecc = "0.";
  for (const char c : ecc_field) {
    if (c != ' ' && (c < '0' || c > '9')) bad_field(2, "eccentricity", ecc_field);
    ecc += c == ' ' ? '0' : c;
  }
  set.eccentricity = decimal(2, "eccentricity", ecc);
  set.arg_perigee_deg = decimal(2, "argument of perigee", columns(line2, 35, 42));
  set.mean_anomaly_deg = decimal(2, "mean anomaly", columns(line2, 44, 51));
  set.mean_motion_rev_day = decimal(2, "mean motion", columns(line2, 53, 63));
  if (!(set.mean_motion_rev_day > 0)) {
    throw ElementSetError("Element line 2: mean motion must be above zero");
  }
  return set;
}

}  // namespace tle::orbit
