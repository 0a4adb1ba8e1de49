/*
 * Implements the back-off's doubling delay and the default clock, which reads
 * std::chrono::steady_clock and really sleeps the thread. failed() sets the deadline, wait()
 * sleeps until it, and succeeded() clears it.
 */
#include "link/RetryBackoff.h"

#include <algorithm>
#include <thread>

namespace fieldbus {

namespace {

class SystemClock final : public RetryBackoff::Clock {
 public:
  RetryBackoff::TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(RetryBackoff::TimePoint when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

constexpr std::chrono::milliseconds RetryBackoff::kFirstDelay;
constexpr std::chrono::milliseconds RetryBackoff::kMaxDelay;

RetryBackoff::Clock& RetryBackoff::systemClock() {
  static SystemClock clock;
  return clock;
}

void RetryBackoff::wait() const {
  if (delay_.count() == 0) return;
  clock_->sleepUntil(not_before_);
}

void RetryBackoff::failed() {
  // Successive failures give 100, 200, 400, 800 ms, then 1000 ms for each later one, since 1600 is
  // capped.
  delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
  not_before_ = clock_->now() + delay_;
}

void RetryBackoff::succeeded() { delay_ = std::chrono::milliseconds{0}; }

}  // namespace fieldbus
