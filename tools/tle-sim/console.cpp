#include "console.hpp"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tle::sim {
namespace {

std::mutex& output_mutex() {
  static std::mutex mu;
  return mu;
}

std::string time_of_day() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return text;
}

void write_line(std::FILE* stream, std::string_view source, std::string_view text) {
  std::string line = time_of_day();
  line += ' ';
  line.append(source);
  line.append(source.size() < 4 ? 4 - source.size() : 0, ' ');
  line += ' ';
  line.append(text);
  line += '\n';
  std::lock_guard<std::mutex> lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_line(std::string_view source, std::string_view text) {
  write_line(stdout, source, text);
}

void print_error(std::string_view text) {
  write_line(stderr, "ERR", text);
}

}  // namespace tle::sim
