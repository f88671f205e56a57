#include "console_text.hpp"

#include <chrono>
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

std::string utc_now(Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm));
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
