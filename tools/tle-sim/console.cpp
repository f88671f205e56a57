#include "console.hpp"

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

void write_line(std::FILE* stream, std::string_view source, std::string_view text) {
  std::string line = time_of_day(std::chrono::system_clock::now());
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

std::string time_of_day(std::chrono::system_clock::time_point when) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(since_epoch.count() % 1000));
  return text;
}

void print_line(std::string_view source, std::string_view text) {
  write_line(stdout, source, text);
}

void print_error(std::string_view text) {
  write_line(stderr, "ERR", text);
}

}  // namespace tle::sim
