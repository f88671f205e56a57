// The advisory locks (flock) that the processes of one installation take: the writers' lock of a
// file that is replaced by renaming (the catalogue, the request ledger), and the lock that lets one
// process at a time run as the holder of a resource (the daemon of one catalogue).
//
// A file that a save replaces by renaming a new one over it cannot carry its own lock: the lock
// would be left on the old inode while the next writer locks the new one. Its writers lock
// something that is never renamed instead: the directory that holds it (no file of its own is
// needed), or a lock file beside it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <variant>

#include "platform/clock.hpp"

namespace tle {

// The lock was not free before the time-out.
struct LockTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An exclusive flock on one descriptor, held until the object goes or release() (or the process
// ends, however it ends). Move-only; a default-constructed one holds nothing.
class FileLock {
 public:
  // How often a polling waiter looks whether the lock has become free.
  static constexpr Seconds POLL_INTERVAL{0.05};
  // How often a polling waiter's `while_waiting` is called.
  static constexpr Seconds WATCH_INTERVAL{1.0};

  // The waiting rule for holders that keep the lock only for one short read and replacement: the
  // wait is the kernel's, for as long as it takes. The interrupt signal (its handler is installed
  // without SA_RESTART) ends the wait with Interrupted.
  struct Blocking {};
  // The waiting rule for holders that may keep the lock long, or whose waiters must be able to give
  // up or report: a look every POLL_INTERVAL, sleeping on `clock` in between.
  struct Polling {
    Clock& clock;
    // Absent: waits for ever. Zero: fails at once when the lock is taken. When it passes, the
    // constructor throws LockTimeout ("still locked after N s").
    std::optional<Seconds> timeout;
    // Called once, before the first wait, when the lock is not free.
    std::function<void()> on_wait = {};
    // Called with the time waited so far before the first wait and then about every
    // WATCH_INTERVAL; whatever it throws ends the wait (the lock is not taken).
    std::function<void(Seconds waited)> while_waiting = {};
  };
  using Waiting = std::variant<Blocking, Polling>;

  // Locks the directory `dir` (the current directory when empty), which must exist. Throws
  // std::system_error when it cannot be opened or locked, LockTimeout, and Interrupted.
  static FileLock directory(const std::filesystem::path& dir, const Waiting& waiting);
  // Locks the file `path`, created with `mode` when missing (its directory must exist) and never
  // removed. Throws as directory() does.
  static FileLock file(const std::filesystem::path& path, mode_t mode, const Waiting& waiting);

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Lets the lock go before the end of the scope.
  void release() noexcept;
  bool held() const { return fd_ >= 0; }

 private:
  // Takes over `fd` (closed on failure) and waits for its lock by `waiting`; `what` names it in
  // messages.
  FileLock(int fd, const std::filesystem::path& what, const Waiting& waiting);

  int fd_ = -1;
};

// Another process holds an InstanceLock.
struct InstanceLockHeld : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lock that lets one process at a time run as the holder of a resource: a FileLock on `path`
// that does not wait, with the holder's process ID written into the file for the message of the
// next one. The file is created when missing (mode 0644) and left in place.
class InstanceLock {
 public:
  // Throws InstanceLockHeld ("... is locked by process N") when another process holds it, and
  // std::system_error when the file cannot be opened.
  explicit InstanceLock(const std::filesystem::path& path);
  InstanceLock() = default;

 private:
  FileLock lock_;
};

}  // namespace tle
