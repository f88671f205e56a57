#include "support/fake_clock.hpp"

#include <chrono>

namespace tle::testing {

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::sleep(Seconds duration) {
  std::function<void(std::size_t, double)> hook;
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(duration.count());
    index = sleeps_.size() - 1;
    if (duration.count() > 0)
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    hook = hook_;
  }
  if (hook) hook(index, duration.count());
}

void FakeClock::set_now(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void FakeClock::advance(Seconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::vector<double> FakeClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

void FakeClock::clear_sleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.clear();
}

void FakeClock::on_sleep(std::function<void(std::size_t, double)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace tle::testing
