#pragma once

#include <chrono>
#include <vector>

#include "link/RetryBackoff.h"

namespace fieldbus {

// A clock for the retry back-off that never sleeps: each sleep is recorded
// and moves the clock's time forward to its end.
class FakeClock : public RetryBackoff::Clock {
 public:
  RetryBackoff::TimePoint now() override { return now_; }
  void sleepUntil(RetryBackoff::TimePoint when) override {
    if (when <= now_) return;
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(when - now_));
    now_ = when;
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }

  std::vector<std::chrono::milliseconds> sleeps;

 private:
  RetryBackoff::TimePoint now_{};
};

}  // namespace fieldbus
