#include "console_text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

namespace tle::ctl {

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string utc_text(double unix_seconds, const char* format) {
  const auto t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

std::string utc_text(TimePoint t, const char* format) {
  return utc_text(static_cast<double>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count()),
                  format);
}

std::string time_of_day(TimePoint t, TimePoint now) {
  const TimePoint at = t + std::chrono::microseconds(999999);
  const bool today = utc_text(at, "%Y-%m-%d") == utc_text(now, "%Y-%m-%d");
  return utc_text(at, today ? "%H:%M:%SZ" : "%Y-%m-%d %H:%M:%SZ");
}

std::string countdown(TimePoint t, TimePoint now) {
  const auto left = std::chrono::floor<std::chrono::seconds>(t - now).count();
  if (left <= 0) return "now";
  if (left < 60) return fmt::format("in {} s", left);
  const auto minutes = left / 60;
  if (minutes < 60) return fmt::format("in {} min", minutes);
  return fmt::format("in {} h {} min", minutes / 60, minutes % 60);
}

std::string utc_now(Clock& clock) {
  return utc_text(clock.now(), "%Y-%m-%d %H:%M:%S UTC");
}

std::string printable_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += printable(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

std::string shown_value(std::string_view value) {
  const bool quote = value.empty() || value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                     value.back() == '\t';
  return quote ? "'" + printable(value) + "'" : printable(value);
}

bool confirmed(std::ostream& out, std::istream& in, const std::string& question) {
  out << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) {
    out << "\n";
    return false;
  }
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

}  // namespace tle::ctl
