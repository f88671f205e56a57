#include "sim_events.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "console.hpp"

namespace tle::sim {

SimEvents::SimEvents(const std::filesystem::path& path) {
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw std::runtime_error("cannot open the event file " + path.string() + ": " + std::strerror(errno));
  }
}

SimEvents::~SimEvents() {
  if (fd_ >= 0) ::close(fd_);
}

double unix_seconds(TimePoint at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

void SimEvents::write(std::string_view kind, TimePoint at, const json::Object& members) {
  if (fd_ < 0) return;
  json::Value line = json::Value::object();
  line.set("kind", kind);
  line.set("at", unix_seconds(at));
  for (const auto& [key, value] : members) line.set(key, value);
  std::string text = json::dump_line(line);
  text += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!failed_) print_error(std::string("event file not written: ") + std::strerror(errno));
      failed_ = true;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tle::sim
