#include "functions/request_ledger.hpp"

#include <fmt/format.h>
#include <system_error>
#include <utility>

#include "platform/atomic_file.hpp"

namespace tle {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "<digits>[.<digits>]" as a time; false for anything else, and for a time beyond what a TimePoint
// holds (the year 2262). The length test comes first, so the digits never overflow.
bool parse_line(std::string_view line, TimePoint& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t dot = line.find('.');
  const std::string_view whole = line.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : line.substr(dot + 1);
  if (whole.empty() || whole.size() > 12) return false;
  if (dot != std::string_view::npos && fraction.empty()) return false;
  long long seconds = 0;
  for (const char c : whole) {
    if (!is_digit(c)) return false;
    seconds = seconds * 10 + (c - '0');
  }
  long long micros = 0;
  int places = 0;
  for (const char c : fraction) {
    if (!is_digit(c)) return false;
    if (places < 6) {
      micros = micros * 10 + (c - '0');
      ++places;
    }
  }
  for (; places < 6; ++places) micros *= 10;
  // The clock's time points count nanoseconds in 64 bits, which end in the year 2262: a later time
  // would overflow the conversion (or the rounding up to the millisecond after it), and it is no
  // time this system wrote either.
  const long long total = seconds * 1'000'000 + micros;
  const long long highest = std::chrono::floor<milliseconds>(TimePoint::duration::max()).count() * 1000;
  if (total > highest) return false;
  out = TimePoint(std::chrono::duration_cast<TimePoint::duration>(microseconds(total)));
  return true;
}

}  // namespace

RequestLedger::RequestLedger(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path RequestLedger::lock_path() const {
  std::filesystem::path lock = path_;
  lock += ".lock";
  return lock;
}

FileLock RequestLedger::lock() const {
  const std::filesystem::path where = lock_path();
  if (where.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(where.parent_path(), ec);
    if (ec) throw std::system_error(ec, "cannot create the directory of " + where.string());
  }
  return FileLock::file(where, 0600, FileLock::Blocking{});
}

std::vector<TimePoint> RequestLedger::read() const {
  try {
    return parse(read_file(path_));
  } catch (const std::system_error& e) {
    // No ledger yet (or deleted by the operator): nothing recorded.
    if (e.code() == std::errc::no_such_file_or_directory) return {};
    throw;
  }
}

void RequestLedger::write(const std::vector<TimePoint>& times) const {
  write_private_file_atomically(path_, format(times));
}

std::string RequestLedger::format(const std::vector<TimePoint>& times) {
  std::string text;
  text.reserve(times.size() * 15);
  for (const TimePoint t : times) {
    const long long ms = std::chrono::duration_cast<milliseconds>(round_up(t).time_since_epoch()).count();
    text += fmt::format("{}.{:03}\n", ms / 1000, ms % 1000);
  }
  return text;
}

std::vector<TimePoint> RequestLedger::parse(std::string_view text) {
  std::vector<TimePoint> times;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    TimePoint t;
    if (parse_line(line, t)) times.push_back(t);
  }
  return times;
}

TimePoint RequestLedger::round_up(TimePoint t) {
  return TimePoint(std::chrono::ceil<milliseconds>(t.time_since_epoch()));
}

}  // namespace tle
