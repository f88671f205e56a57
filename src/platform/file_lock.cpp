#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace tle {

namespace {

int open_or_throw(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  return fd;
}

}  // namespace

FileLock FileLock::directory(const std::filesystem::path& dir, const Waiting& waiting) {
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + where.string() + " to lock it");
  }
  return FileLock(fd, where, waiting);
}

FileLock FileLock::file(const std::filesystem::path& path, mode_t mode, const Waiting& waiting) {
  return FileLock(open_or_throw(path, O_RDWR | O_CREAT, mode), path, waiting);
}

FileLock::FileLock(int fd, const std::filesystem::path& what, const Waiting& waiting) : fd_(fd) {
  auto cannot_lock = [&](int err) {
    release();
    throw std::system_error(err, std::generic_category(), "cannot lock " + what.string());
  };
  if (std::holds_alternative<Blocking>(waiting)) {
    // A signal ends the kernel's wait with EINTR; an interrupt is heard, any other signal waits on.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) cannot_lock(errno);
      try {
        throw_if_interrupted();
      } catch (...) {
        release();
        throw;
      }
    }
    return;
  }
  const Polling& rule = std::get<Polling>(waiting);
  const TimePoint start = rule.clock.now();
  bool waited = false;
  std::optional<TimePoint> watched;  // when `while_waiting` was last called
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) cannot_lock(err);
    if (rule.timeout && rule.clock.now() - start >= *rule.timeout) {
      release();
      throw LockTimeout("still locked after " +
                        std::to_string(static_cast<long long>(rule.timeout->count())) + " s");
    }
    try {
      if (!waited && rule.on_wait) rule.on_wait();
      waited = true;
      if (const TimePoint now = rule.clock.now();
          rule.while_waiting && (!watched || now - *watched >= WATCH_INTERVAL)) {
        watched = now;
        rule.while_waiting(now - start);
      }
      rule.clock.sleep(POLL_INTERVAL);
    } catch (...) {
      release();
      throw;
    }
  }
}

FileLock::~FileLock() {
  release();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::release() noexcept {
  // Closing the only descriptor of the open file description releases the flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

InstanceLock::InstanceLock(const std::filesystem::path& path) {
  try {
    lock_ = FileLock::file(path, 0644, FileLock::Polling{RealClock::instance(), Seconds(0)});
  } catch (const LockTimeout&) {
    // The holder wrote its ID after taking the lock (a holder caught before that is "another").
    std::string holder;
    std::ifstream file(path);
    for (char c; file.get(c) && c >= '0' && c <= '9';) holder += c;
    throw InstanceLockHeld(path.string() + " is locked by " +
                           (holder.empty() ? std::string("another process") : "process " + holder));
  }
  // A descriptor of its own: the lock belongs to the open file description of `lock_`, which
  // closing this one leaves alone.
  const std::string pid = std::to_string(::getpid()) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    // The ID is only for the message of a second process; the lock holds without it.
    [[maybe_unused]] const ssize_t written = ::write(fd, pid.data(), pid.size());
    ::close(fd);
  }
}

}  // namespace tle
