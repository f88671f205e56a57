// The real clock's sleep and the interrupt: sleeps last their length whatever it is, end at once
// on SIGINT, SIGTERM or request_interrupt (also when it came just before the wait), and after
// clear_interrupt the wake-up pipe holds nothing that would cut the next sleep short.
#include "platform/clock.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>

namespace tle {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class ClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_signal_handlers(); }
  void SetUp() override { clear_interrupt(); }
  void TearDown() override { clear_interrupt(); }
};

// CPU time (user + system) of the calling thread.
std::chrono::microseconds thread_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs `raise` from another thread after `after`, while the caller sleeps `duration`. Returns how
// long the sleep went on after the interrupt was raised; fails the test when it did not throw.
Steady::duration sleep_until_raised(Seconds duration, std::chrono::microseconds after,
                                    const std::function<void()>& raise) {
  Steady::time_point raised{};
  std::thread raiser([&] {
    std::this_thread::sleep_for(after);
    raised = Steady::now();
    raise();
  });
  bool interrupted = false;
  try {
    interruptible_sleep(duration);
  } catch (const Interrupted&) {
    interrupted = true;
  }
  const auto ended = Steady::now();
  raiser.join();
  EXPECT_TRUE(interrupted) << "the sleep of " << duration.count() << " s ended without the interrupt";
  return ended - raised;
}

TEST_F(ClockTest, ShortSleepsLastTheirLength) {
  for (const double seconds : {0.05, 0.2}) {
    const auto start = Steady::now();
    interruptible_sleep(Seconds(seconds));
    const auto took = Steady::now() - start;
    EXPECT_GE(took, std::chrono::duration_cast<Steady::duration>(Seconds(seconds))) << seconds;
    EXPECT_LT(took, std::chrono::duration_cast<Steady::duration>(Seconds(seconds)) + 300ms) << seconds;
  }
  // Nothing to wait for: back at once.
  for (const double seconds : {0.0, -5.0, std::nan("")}) {
    const auto start = Steady::now();
    interruptible_sleep(Seconds(seconds));
    EXPECT_LT(Steady::now() - start, 20ms) << seconds;
  }
}

// Another signal (here SIGUSR1, whose handler does nothing) wakes the wait early; the sleep goes on
// to its end.
void ignore_usr1(int) {}

TEST_F(ClockTest, OtherSignalsDoNotCutASleepShort) {
  struct sigaction sa {};
  sa.sa_handler = ignore_usr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: every one of them ends the wait in progress with EINTR
  struct sigaction old {};
  ::sigaction(SIGUSR1, &sa, &old);
  const pthread_t sleeper = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread pesterer([&] {
    while (!done) {
      ::pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = Steady::now();
  interruptible_sleep(Seconds(0.5));
  const auto took = Steady::now() - start;
  done = true;
  pesterer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
}

// A long sleep (the wait for a pass may last days; a pass time far in the future gives years) is
// waited in chunks: it neither ends early, whatever its length, nor fails to wake on the interrupt.
TEST_F(ClockTest, LongSleepsOfAnyLengthGoOnUntilTheInterrupt) {
  const double day = 86400;
  for (const double seconds : {3600.0, 30 * day,  // more milliseconds than an int holds
                               1e10, 1e12,        // beyond the monotonic clock's nanosecond range
                               std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
    clear_interrupt();
    const auto start = Steady::now();
    const auto late = sleep_until_raised(Seconds(seconds), 150ms, request_interrupt);
    EXPECT_GE(Steady::now() - start, 150ms) << seconds << " s: the sleep ended early";
    EXPECT_LT(late, 100ms) << seconds;
  }
}

TEST_F(ClockTest, SigintSigtermAndRequestInterruptEachEndASleepAtOnce) {
  const struct {
    const char* name;
    std::function<void()> raise;
  } cases[] = {
      {"request_interrupt", [] { request_interrupt(); }},
      {"SIGINT", [] { ::kill(::getpid(), SIGINT); }},
      {"SIGTERM", [] { ::kill(::getpid(), SIGTERM); }},
  };
  for (const auto& c : cases) {
    clear_interrupt();
    const auto late = sleep_until_raised(Seconds(30), 100ms, c.raise);
    EXPECT_LT(late, 100ms) << c.name;
    EXPECT_TRUE(interrupt_requested()) << c.name;
    EXPECT_THROW(throw_if_interrupted(), Interrupted) << c.name;
  }
}

TEST_F(ClockTest, InterruptThatCameBeforeTheSleepEndsItAtOnce) {
  for (const int sig : {0, SIGINT, SIGTERM}) {
    clear_interrupt();
    if (sig == 0) {
      request_interrupt();
    } else {
      ::raise(sig);
    }
    for (const double seconds : {30.0, 0.0, -1.0}) {
      const auto start = Steady::now();
      EXPECT_THROW(interruptible_sleep(Seconds(seconds)), Interrupted) << sig << " " << seconds;
      EXPECT_THROW(RealClock::instance().sleep(Seconds(seconds)), Interrupted) << sig << " " << seconds;
      EXPECT_LT(Steady::now() - start, 50ms);
    }
  }
}

// The interrupt raised from another thread at random moments around the start of the wait: also
// when it lands between the sleeper's look at the flag and the start of its wait, the wake-up byte
// ends the wait at once.
TEST_F(ClockTest, InterruptRacingTheStartOfTheWaitIsNeverLost) {
  std::mt19937 random(12);
  std::uniform_int_distribution<int> micros(0, 300);
  for (int i = 0; i < 300; ++i) {
    clear_interrupt();
    const auto late =
        sleep_until_raised(Seconds(5), std::chrono::microseconds(micros(random)), request_interrupt);
    ASSERT_LT(late, 500ms) << "round " << i;
  }
}

// Each interrupt leaves a byte in the wake-up pipe. clear_interrupt takes them all out: a sleep
// afterwards lasts its length and waits quietly instead of waking at once, over and over, on a
// stale byte.
TEST_F(ClockTest, ClearInterruptResetsTheFlagAndDrainsTheWakeUpPipe) {
  for (int i = 0; i < 200; ++i) request_interrupt();
  ::raise(SIGTERM);
  ::raise(SIGINT);
  ASSERT_TRUE(interrupt_requested());
  clear_interrupt();
  EXPECT_FALSE(interrupt_requested());
  EXPECT_NO_THROW(throw_if_interrupted());

  const auto cpu_before = thread_cpu_time();
  const auto start = Steady::now();
  EXPECT_NO_THROW(interruptible_sleep(Seconds(0.3)));
  const auto took = Steady::now() - start;
  const auto cpu = thread_cpu_time() - cpu_before;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(cpu, 50ms) << "the sleep spun instead of waiting";

  // And the interrupt still works afterwards.
  EXPECT_LT(sleep_until_raised(Seconds(30), 50ms, request_interrupt), 100ms);
}

}  // namespace
}  // namespace tle
