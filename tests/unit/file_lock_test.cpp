// The file lock's two waiting rules, each against a second holder in another process or thread:
// the kernel's wait (held until the holder lets go, ended only by the interrupt) and the polled
// wait on a clock (with its time-out, its announcements, and a watcher that may end it).
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using testing::FakeClock;
using testing::TempDir;
using testing::wait_for;

// Whether someone waits in the kernel for a flock on the file or directory `path` (/proc/locks
// lists a blocked waiter with "->" before the lock it waits for).
bool waiter_blocked_on(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A holder in a child process: takes the lock on `dir`, says so, and keeps it until release().
class ForeignHolder {
 public:
  explicit ForeignHolder(const std::filesystem::path& dir) {
    int held[2];
    int done[2];
    if (::pipe(held) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(held[0]);
      ::close(done[1]);
      const FileLock lock = FileLock::directory(dir, FileLock::Blocking{});
      char byte = 'h';
      if (::write(held[1], &byte, 1) != 1) ::_exit(2);
      while (::read(done[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(done[0]);
    done_ = done[1];
    char byte;
    const bool said = ::read(held[0], &byte, 1) == 1;
    ::close(held[0]);
    if (!said) throw std::runtime_error("the holder did not take the lock");
  }
  ~ForeignHolder() { release(); }
  void release() {
    if (done_ < 0) return;
    ::close(done_);
    done_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

// Blocking: a second process waits in the kernel while the first holds the lock file, and takes it
// once the first lets go.
TEST(FileLockTest, BlockingWaitsInAnotherProcessUntilTheHolderLetsGo) {
  TempDir dir;
  const auto path = dir / "ledger.lock";
  // Forked before the lock is taken: a child would inherit the holder's descriptor, and with it
  // the hold.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    try {
      const FileLock second = FileLock::file(path, 0600, FileLock::Blocking{});
      ::_exit(second.held() ? 0 : 3);
    } catch (...) {
      ::_exit(4);
    }
  }
  ::close(go[0]);
  FileLock first = FileLock::file(path, 0600, FileLock::Blocking{});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  const bool blocked = wait_for([&] { return waiter_blocked_on(path); });
  int status = -1;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "took the lock while it was held";
  first.release();
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(blocked) << "no waiter seen in /proc/locks";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Blocking: the interrupt ends the kernel's wait of a thread (Interrupted), and nothing is held.
TEST(FileLockTest, BlockingIsEndedByTheInterrupt) {
  install_signal_handlers();
  TempDir dir;
  const auto path = dir / "ledger.lock";
  const FileLock first = FileLock::file(path, 0600, FileLock::Blocking{});
  std::atomic<int> outcome{0};  // 1 interrupted, 2 took the lock, 3 other failure
  std::thread waiter([&] {
    try {
      const FileLock second = FileLock::file(path, 0600, FileLock::Blocking{});
      outcome = 2;
    } catch (const Interrupted&) {
      outcome = 1;
    } catch (...) {
      outcome = 3;
    }
  });
  ASSERT_TRUE(wait_for([&] { return waiter_blocked_on(path); }));
  EXPECT_EQ(outcome, 0);
  ::pthread_kill(waiter.native_handle(), SIGINT);
  waiter.join();
  clear_interrupt();
  EXPECT_EQ(outcome, 1);
}

// Polling: the waiter looks every 50 ms on its clock, announces the wait once, reports the time
// waited about every second, and gives up at its time-out; zero gives up at once without a word.
TEST(FileLockTest, PollingGivesUpAtItsTimeOutWhileAnotherProcessHolds) {
  TempDir dir;
  ForeignHolder holder(dir.path());
  struct Case {
    double timeout;
    std::size_t sleeps;
    int announced;
    std::vector<double> watched;
    const char* message;
  };
  for (const Case& c :
       {Case{0, 0, 0, {}, "still locked after 0 s"}, Case{2, 40, 1, {0.0, 1.0}, "still locked after 2 s"}}) {
    FakeClock clock;
    int announced = 0;
    std::vector<double> watched;
    try {
      FileLock::directory(dir.path(),
                          FileLock::Polling{clock, Seconds(c.timeout), [&] { ++announced; },
                                            [&](Seconds waited) { watched.push_back(waited.count()); }});
      ADD_FAILURE() << "took a held lock, time-out " << c.timeout;
    } catch (const LockTimeout& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(clock.sleeps(), std::vector<double>(c.sleeps, 0.05)) << c.timeout;
    EXPECT_EQ(announced, c.announced) << c.timeout;
    ASSERT_EQ(watched.size(), c.watched.size()) << c.timeout;
    for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_NEAR(watched[i], c.watched[i], 1e-6);
  }
}

// Polling without a time-out: the lock is taken at the first look after the holder lets go.
TEST(FileLockTest, PollingTakesTheLockOnceTheHolderLetsGo) {
  TempDir dir;
  ForeignHolder holder(dir.path());
  FakeClock clock;
  clock.on_sleep([&](std::size_t index, double) {
    if (index == 2) holder.release();
  });
  const FileLock lock = FileLock::directory(dir.path(), FileLock::Polling{clock, std::nullopt});
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.05, 0.05, 0.05}));
}

// Polling: whatever the watcher throws ends the wait, and the waiter holds nothing afterwards (a
// third party takes the lock at once once the holder is gone).
TEST(FileLockTest, PollingIsEndedByItsWatcherAndLeavesNothingHeld) {
  TempDir dir;
  std::optional<ForeignHolder> holder(std::in_place, dir.path());
  FakeClock clock;
  struct Withdrawn {};
  EXPECT_THROW(FileLock::directory(dir.path(), FileLock::Polling{clock,
                                                                 std::nullopt,
                                                                 {},
                                                                 [](Seconds waited) {
                                                                   if (waited >= Seconds(1))
                                                                     throw Withdrawn{};
                                                                 }}),
               Withdrawn);
  EXPECT_EQ(clock.sleeps().size(), 20u);
  holder.reset();
  FakeClock other;
  EXPECT_TRUE(FileLock::directory(dir.path(), FileLock::Polling{other, Seconds(0)}).held());
}

// Moving a lock moves the hold; release() lets it go before the end of the scope.
TEST(FileLockTest, AMovedLockIsHeldOnceAndReleaseLetsItGo) {
  TempDir dir;
  FakeClock clock;
  FileLock a = FileLock::directory(dir.path(), FileLock::Blocking{});
  FileLock b = std::move(a);
  EXPECT_FALSE(a.held());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(b.held());
  EXPECT_THROW(FileLock::directory(dir.path(), FileLock::Polling{clock, Seconds(0)}), LockTimeout);
  b.release();
  EXPECT_FALSE(b.held());
  EXPECT_TRUE(FileLock::directory(dir.path(), FileLock::Polling{clock, Seconds(0)}).held());
}

// The instance lock does not wait: a second holder learns at once who holds it.
TEST(FileLockTest, ASecondInstanceLockFailsAtOnceNamingTheHolder) {
  TempDir dir;
  const auto path = dir / "daemon.lock";
  std::optional<InstanceLock> first(std::in_place, path);
  try {
    InstanceLock second(path);
    ADD_FAILURE() << "a second instance lock was taken";
  } catch (const InstanceLockHeld& e) {
    EXPECT_EQ(std::string(e.what()), path.string() + " is locked by process " + std::to_string(::getpid()));
  }
  first.reset();
  EXPECT_NO_THROW(InstanceLock{path});
}

}  // namespace
}  // namespace tle
