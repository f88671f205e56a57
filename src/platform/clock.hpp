// Time and the interrupt.
//
// Only the entry point chooses the real clock; everything that reads the time or waits is handed a
// `Clock`, so tests set the time and see the length of every sleep instead of waiting.
//
// The interrupt (SIGINT, and SIGTERM just the same) is turned into the `Interrupted` exception:
// the signal handler only sets a flag and wakes any sleeper; a sleep in progress ends at once and
// throws, and long-running I/O (HTTP transfers) polls `interrupt_requested()` and gives up within
// a few tens of milliseconds.
#pragma once

#include <chrono>
#include <exception>

namespace tle {

using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::duration<double>;

// Thrown wherever the process notices the interrupt signal.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current UTC time (microsecond resolution on the real clock).
  virtual TimePoint now() const = 0;
  // Sleeps for `duration` (negative or zero: returns at once). Throws Interrupted when the
  // interrupt arrives before or during the sleep.
  virtual void sleep(Seconds duration) = 0;
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  void sleep(Seconds duration) override;
  // The process-wide real clock.
  static RealClock& instance();
};

// Installs the handler of SIGINT and SIGTERM (one flag plus self-pipe wake-up, no SA_RESTART) and
// ignores SIGPIPE. Safe to call more than once.
void install_signal_handlers();
// Ignores SIGPIPE only (a write to a dead socket must fail, not kill the process). SIGINT and
// SIGTERM keep their default action, so an interrupt before the handler is installed ends the
// process at once.
void ignore_sigpipe();

// True once SIGINT or SIGTERM has arrived (or request_interrupt was called). The flag stays set.
bool interrupt_requested() noexcept;
// The signal that raised the interrupt first (SIGINT for request_interrupt); 0 before any.
int interrupt_signal() noexcept;
// Throws Interrupted when interrupt_requested().
void throw_if_interrupted();
// Sets the flag and wakes sleepers, as the signal handler does. For tests.
void request_interrupt() noexcept;
// Clears the flag. For tests only: the daemon never clears it.
void clear_interrupt() noexcept;

// The longest sleep taken as asked (about 31.7 years); a longer one sleeps this long.
inline constexpr Seconds LONGEST_SLEEP{1e9};

// Sleeps on the real monotonic clock, ending at once on the interrupt (throws Interrupted).
// For code that must wait in real time whatever clock it was given (connection retry pauses are
// given a Clock; this is the primitive under RealClock::sleep).
void interruptible_sleep(Seconds duration);

}  // namespace tle
