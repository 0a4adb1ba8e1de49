#pragma once

#include <chrono>

namespace fieldbus {

// Spaces out attempts that keep failing, so that a controller that is down or
// refusing costs neither a core nor a flood of log entries. After each failure
// the next attempt waits 100 ms, doubling to at most 1 s, counted from the
// failure; a success clears the wait. Not thread-safe: one thread uses an
// instance.
class RetryBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Where the back-off reads the time and sleeps; tests replace it to check
  // the waits without sleeping.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Returns once `when` has passed.
    virtual void sleepUntil(TimePoint when) = 0;
  };

  static constexpr std::chrono::milliseconds kFirstDelay{100};
  static constexpr std::chrono::milliseconds kMaxDelay{1000};

  // The steady clock and a real sleep of the calling thread.
  static Clock& systemClock();

  // `clock` is not owned and must outlive the back-off.
  explicit RetryBackoff(Clock& clock = systemClock()) : clock_(&clock) {}

  // Sleeps until the wait set by the last failure has passed; returns at once
  // when none is pending.
  void wait() const;
  // Counts a failure: the next wait doubles, from kFirstDelay to kMaxDelay.
  void failed();
  // Clears the wait.
  void succeeded();
  // The delay the last failure set; zero when none is pending.
  std::chrono::milliseconds delay() const { return delay_; }
  // When the wait set by the last failure ends; meaningful while delay() is
  // not zero.
  TimePoint notBefore() const { return not_before_; }

 private:
  Clock* clock_;
  std::chrono::milliseconds delay_{0};
  TimePoint not_before_{};
};

}  // namespace fieldbus
