#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace tle {

DirectoryLock::DirectoryLock(const std::filesystem::path& dir, Clock& clock, std::optional<Seconds> timeout,
                             const std::function<void()>& on_wait,
                             const std::function<void(Seconds waited)>& while_waiting) {
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  fd_ = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + where.string() + " to lock it");
  }
  const TimePoint start = clock.now();
  bool waited = false;
  std::optional<TimePoint> watched;  // when `while_waiting` was last called
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      release();
      throw std::system_error(err, std::generic_category(), "cannot lock " + where.string());
    }
    if (timeout && clock.now() - start >= *timeout) {
      release();
      throw LockTimeout("still locked after " + std::to_string(static_cast<long long>(timeout->count())) +
                        " s");
    }
    if (!waited && on_wait) on_wait();
    waited = true;
    try {
      if (const TimePoint now = clock.now();
          while_waiting && (!watched || now - *watched >= WATCH_INTERVAL)) {
        watched = now;
        while_waiting(now - start);
      }
      clock.sleep(POLL_INTERVAL);
    } catch (...) {
      release();
      throw;
    }
  }
}

DirectoryLock::~DirectoryLock() {
  release();
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DirectoryLock::release() noexcept {
  // Closing the only descriptor of the open file description releases the flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

InstanceLock::InstanceLock(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    std::string holder;
    char buf[32];
    const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) holder += buf[i];
    ::close(fd_);
    fd_ = -1;
    if (err != EWOULDBLOCK)
      throw std::system_error(err, std::generic_category(), "cannot lock " + path.string());
    throw InstanceLockHeld(path.string() + " is locked by " +
                           (holder.empty() ? std::string("another process") : "process " + holder));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The ID is only for the message of a second process; the lock holds without it.
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the flock go
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace tle
