// The record of the Space-Track requests sent lately, kept in a file that every process of one
// installation using the account shares (the daemon, also after a restart, and tle-ctl), so that
// the service's request limits hold across processes and restarts.
//
// The file holds one line per request: its send time as Unix seconds with three decimals
// ("1750000000.250"), ascending. It is replaced whole (temporary file, rename), so a reader
// without the lock always sees an old or a new version entire. Writers take an exclusive flock on
// a lock file beside it (`<ledger>.lock`), which is never renamed: a lock on the ledger itself
// would stay on the inode the next replacement retires.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_lock.hpp"

namespace tle {

class RequestLedger {
 public:
  explicit RequestLedger(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path lock_path() const;

  // The exclusive lock on lock_path(), held for the life of the object. Creates the lock file
  // (mode 0600) and its directory when missing, then waits for the lock in the kernel
  // (FileLock::Blocking): the holders only read and replace a small file, so the wait is short;
  // the interrupt ends it (Interrupted). Throws std::system_error naming the path.
  FileLock lock() const;
  // The times in the file, in the file's order; none when the file does not exist. Lines that are
  // not a time are left out. Throws std::system_error naming the path when it cannot be read.
  std::vector<TimePoint> read() const;
  // Replaces the file (mode 0600) with `times`, one line each. Throws std::system_error naming
  // the path.
  void write(const std::vector<TimePoint>& times) const;

  // The text form, and its reader (lines that are not "<digits>[.<digits>]" are skipped; digits
  // beyond the microsecond are dropped).
  static std::string format(const std::vector<TimePoint>& times);
  static std::vector<TimePoint> parse(std::string_view text);
  // `t` rounded up to the millisecond, the precision of the file: a time read back is never
  // earlier than the one recorded.
  static TimePoint round_up(TimePoint t);

 private:
  std::filesystem::path path_;
};

}  // namespace tle
