#include "platform/clock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace tle {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_interrupt_signal{0};  // the first stop signal that arrived
// Self-pipe: the handler writes one byte so that a sleeper in poll() wakes at once, even when the
// signal arrived just before it started to wait.
int g_wake_pipe[2] = {-1, -1};
std::once_flag g_install_once;

// SIGINT and SIGTERM alike: a stop from the console, `kill`, a supervisor or a container run-time
// all take the same graceful way out.
void on_stop_signal(int sig) {
  const int saved = errno;
  int none = 0;
  g_interrupt_signal.compare_exchange_strong(none, sig);
  g_interrupted.store(true);
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_wake_pipe[1], &byte, 1);
  }
  errno = saved;
}

void make_pipe() {
  if (g_wake_pipe[0] >= 0) return;
  if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }
}

}  // namespace

void install_signal_handlers() {
  std::call_once(g_install_once, [] {
    make_pipe();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  ignore_sigpipe();
}

void ignore_sigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

bool interrupt_requested() noexcept { return g_interrupted.load(); }

int interrupt_signal() noexcept {
  return g_interrupt_signal.load();
}

void throw_if_interrupted() {
  if (interrupt_requested()) throw Interrupted();
}

void request_interrupt() noexcept {
  static std::once_flag pipe_once;
  std::call_once(pipe_once, make_pipe);
  on_stop_signal(SIGINT);
}

void clear_interrupt() noexcept {
  g_interrupted.store(false);
  g_interrupt_signal.store(0);
  if (g_wake_pipe[0] >= 0) {
    char buf[64];
    while (::read(g_wake_pipe[0], buf, sizeof buf) > 0) {
    }
  }
}

void interruptible_sleep(Seconds duration) {
  throw_if_interrupted();
  if (!(duration.count() > 0)) return;
  using namespace std::chrono;
  // The monotonic clock counts nanoseconds in 64 bits: a deadline beyond about 292 years overflows
  // and the sleep would end at once (a pass time in the year 2400 would make the pass wait spin).
  // A wait of decades is as good as one without end.
  const Seconds bounded = std::min(duration, LONGEST_SLEEP);
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(bounded);
  while (true) {
    throw_if_interrupted();
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    // poll() takes milliseconds in an int: a long sleep is waited in chunks of at most a minute.
    // Round up so we never wake early and spin.
    const auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
    const int timeout = static_cast<int>(std::min<long long>(ms, 60'000));
    if (g_wake_pipe[0] >= 0) {
      struct pollfd pfd {g_wake_pipe[0], POLLIN, 0};
      ::poll(&pfd, 1, timeout);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(timeout, 100) * 1000));
    }
  }
}

TimePoint RealClock::now() const { return std::chrono::system_clock::now(); }

void RealClock::sleep(Seconds duration) { interruptible_sleep(duration); }

RealClock& RealClock::instance() {
  static RealClock clock;
  return clock;
}

}  // namespace tle
