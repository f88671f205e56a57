// An advisory lock (flock) that writers of one file take around load-modify-save, so that one
// writer's save cannot wipe what another wrote in between.
//
// The lock is taken on the directory that holds the file, not on the file itself: a save replaces
// the file by renaming a new one over it, so a lock on the file would be left on the old inode
// while the next writer locks the new one. The directory stays the same inode, and no file of its
// own is needed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/clock.hpp"

namespace tle {

// The lock was not free before the time-out.
struct LockTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DirectoryLock {
 public:
  // How often a waiter looks whether the lock has become free.
  static constexpr Seconds POLL_INTERVAL{0.05};
  // How often a waiter's `while_waiting` is called.
  static constexpr Seconds WATCH_INTERVAL{1.0};

  // Takes the exclusive lock on `dir`, polling every POLL_INTERVAL on `clock` while another
  // process holds it; `timeout` absent waits for ever. Throws LockTimeout when the time-out
  // passes, std::system_error when the directory cannot be opened, and Interrupted from the
  // clock's sleep. `on_wait` is called once, before the first wait, when the lock is not free.
  // `while_waiting` is called with the time waited so far before the first wait and then about
  // every WATCH_INTERVAL; whatever it throws ends the wait (the lock is not taken).
  DirectoryLock(const std::filesystem::path& dir, Clock& clock, std::optional<Seconds> timeout,
                const std::function<void()>& on_wait = {},
                const std::function<void(Seconds waited)>& while_waiting = {});
  // Holds nothing.
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Lets the lock go before the end of the scope.
  void release() noexcept;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Another process holds an InstanceLock.
struct InstanceLockHeld : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lock that lets one process at a time run as the holder of a resource: an exclusive flock on
// `path`, held until the object goes (or the process ends, however it ends), with the holder's
// process ID written into the file for the message of the next one. The file is created when
// missing (mode 0644) and left in place.
class InstanceLock {
 public:
  // Throws InstanceLockHeld ("... is locked by process N") when another process holds it, and
  // std::system_error when the file cannot be opened.
  explicit InstanceLock(const std::filesystem::path& path);
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tle
