// The retry back-off's waits, checked on a clock that does not sleep.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fake_clock.h"
#include "link/RetryBackoff.h"

namespace fieldbus {

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(RetryBackoff, DoublesFromTheFirstDelayToTheMaximumAndASuccessClearsIt) {
  FakeClock clock;
  RetryBackoff backoff(clock);
  // Before any failure there is nothing to wait for, so this call records no sleep; all seven
  // expected sleeps come from failed-then-wait pairs.
  backoff.wait();  // nothing failed yet
  for (int i = 0; i < 6; ++i) {
    backoff.failed();
    backoff.wait();
  }
  backoff.succeeded();
  backoff.wait();
  backoff.failed();
  backoff.wait();
  // Six failures give 100, 200, 400 and 800 ms, then 1000 ms twice because the doubling is capped.
  // After the success the wait sleeps nothing, and the next failure starts again at 100 ms.
  EXPECT_THAT(clock.sleeps, ElementsAre(100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 100ms));
}

TEST(RetryBackoff, CountsTheWaitFromTheFailure) {
  FakeClock clock;
  RetryBackoff backoff(clock);
  backoff.failed();
  clock.advance(30ms);
  backoff.wait();
  backoff.failed();  // 200 ms from here
  clock.advance(250ms);
  // The second failure is made at 100 ms, once the first sleep has ended, so its 200 ms wait ends
  // at 300 ms; the clock is already at 350 ms, so nothing is slept.
  backoff.wait();  // already over
  EXPECT_THAT(clock.sleeps, ElementsAre(70ms));
  EXPECT_EQ(backoff.delay(), 200ms);
}

TEST(RetryBackoff, WaitsTwiceForOneFailureOnlyOnce) {
  FakeClock clock;
  RetryBackoff backoff(clock);
  backoff.failed();
  backoff.wait();
  backoff.wait();
  EXPECT_THAT(clock.sleeps, ElementsAre(100ms));
  backoff.succeeded();
  backoff.wait();
  EXPECT_THAT(clock.sleeps, ElementsAre(100ms));
  EXPECT_EQ(backoff.delay(), 0ms);
}

}  // namespace

}  // namespace fieldbus
