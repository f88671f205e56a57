// The simulator's own events as data: one JSON object per line in the file named by `--events`,
// for readers that must not parse the printed lines (the chaos campaign's judge, tests). Each line
// starts with "kind" and "at" (Unix seconds, millisecond resolution); the members of each kind are
// listed in README.md next to this file. Lines are written whole from any thread, one write each,
// to a file opened for appending: a line is either there in full or not at all.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/json_text.hpp"

namespace tle::sim {

class SimEvents {
 public:
  // Creates or empties `path` (mode 0600); an empty path writes nothing. Throws
  // std::runtime_error when the file cannot be opened.
  explicit SimEvents(const std::filesystem::path& path = {});
  ~SimEvents();
  SimEvents(const SimEvents&) = delete;
  SimEvents& operator=(const SimEvents&) = delete;

  bool enabled() const { return fd_ >= 0; }

  // Writes {"kind": kind, "at": at, ...members}. A failed write is reported once on standard
  // error; the simulator goes on.
  void write(std::string_view kind, TimePoint at, const json::Object& members);

 private:
  int fd_ = -1;
  std::mutex mu_;
  bool failed_ = false;
};

// `at` as Unix seconds to the millisecond, as the event lines carry times.
double unix_seconds(TimePoint at);

}  // namespace tle::sim
