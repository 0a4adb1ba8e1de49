// The traffic counters behind "getBridgeStatus": what the daemon thread's
// calls add up to, the stream rate over the last second, and reading them
// while the daemon thread writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "stats/BridgeStats.h"

namespace fieldbus {

namespace {

using Clock = BridgeStats::Clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::now();

Clock::time_point at(int64_t ms) { return kStart + milliseconds(ms); }

TEST(BridgeStatsTest, StartsEmpty) {
  const BridgeStats stats(kStart);
  const BridgeStats::Snapshot s = stats.snapshot(at(2500));
  EXPECT_EQ(0u, s.output_packages);
  EXPECT_EQ(0u, s.input_packages);
  EXPECT_EQ(0u, s.link_losses);
  EXPECT_EQ(0u, s.reconnections);
  EXPECT_EQ(-1, s.ms_since_last_output);
  EXPECT_EQ(0.0, s.stream_rate_hz);
  EXPECT_EQ(2, s.uptime_seconds);
}

TEST(BridgeStatsTest, CountsPackagesAndAgeOfTheLastOutput) {
  BridgeStats stats(kStart);
  stats.outputReceived(at(100));
  stats.outputReceived(at(120));
  for (int i = 0; i < 3; ++i) stats.inputSent();
  const BridgeStats::Snapshot s = stats.snapshot(at(165));
  EXPECT_EQ(2u, s.output_packages);
  EXPECT_EQ(3u, s.input_packages);
  EXPECT_EQ(45, s.ms_since_last_output);
}

// A cycle that caught up over older packages counts them as received (and in
// the rate) and as skipped, so that inputs per output package tell how many
// of the controller's packages were answered.
TEST(BridgeStatsTest, PackagesSkippedWhileCatchingUpCountAsReceived) {
  BridgeStats stats(kStart);
  stats.outputReceived(at(100));
  stats.outputReceived(at(140), 3);
  stats.outputReceived(at(160));
  for (int i = 0; i < 3; ++i) stats.inputSent();
  const BridgeStats::Snapshot s = stats.snapshot(at(250));
  EXPECT_EQ(6u, s.output_packages);
  EXPECT_EQ(3u, s.output_packages_skipped);
  EXPECT_EQ(90, s.ms_since_last_output);
  EXPECT_DOUBLE_EQ(6.0, s.stream_rate_hz);  // 6 packages in the one complete 100 ms bucket, over 1 s
}

// The rate counts the packages of the ten complete 100 ms buckets before the
// current one, so it follows the stream within 100 ms and drops to 0 once the
// stream has stopped for a little over a second.
TEST(BridgeStatsTest, StreamRateCoversTheLastSecond) {
  BridgeStats stats(kStart);
  // 50 Hz from 0 to 3 s, then nothing; each case reads at its time, after the
  // packages sent until then.
  int64_t next_package_ms = 0;
  struct Case {
    int64_t now_ms;
    double rate;
  };
  const Case cases[] = {
      {50, 0.0},     // no complete bucket yet
      {550, 25.0},   // five complete buckets of 5 packages
      {2000, 50.0},  // steady
      {2999, 50.0},  // the current bucket is never counted
      {3050, 50.0},  // 2.0 s .. 3.0 s
      {3550, 25.0},  // half the window after the stop
      {4099, 0.0},   // the last bucket with packages (2.9 s) has just left the window
      {60000, 0.0},  // long after: slots of old buckets are ignored
  };
  for (const Case& c : cases) {
    for (; next_package_ms < std::min<int64_t>(c.now_ms, 3000); next_package_ms += 20) {
      stats.outputReceived(at(next_package_ms));
    }
    EXPECT_DOUBLE_EQ(c.rate, stats.snapshot(at(c.now_ms)).stream_rate_hz) << "at " << c.now_ms << " ms";
  }
  // The stream resumes at 2 kHz: slots reused from before count afresh.
  for (int64_t us = 61'000'000; us < 62'000'000; us += 500) {
    stats.outputReceived(kStart + std::chrono::microseconds(us));
  }
  EXPECT_DOUBLE_EQ(2000.0, stats.snapshot(at(62'000)).stream_rate_hz);
}

// The robot link's connection state as the daemon thread sees it at the
// start of each cycle, and the losses and reconnections it adds up to.
TEST(BridgeStatsTest, LinkLossesAndReconnectionsFollowTheConnectionState) {
  struct Case {
    const char* what;
    std::vector<int32_t> states;
    uint64_t losses;
    uint64_t reconnections;
  };
  const Case cases[] = {
      {"never connected", {0, 0, 0}, 0, 0},
      {"connected at start-up, synchronising", {1, 2, 2, 3, 2}, 0, 0},
      {"first connection after failed attempts", {0, 0, 1, 2}, 0, 0},
      {"lost and rebuilt", {2, 2, 0, 0, 1, 2}, 1, 1},
      {"lost twice, rebuilt once", {2, 0, 1, 2, 0, 0}, 2, 1},
      {"lost while configuring", {1, 0, 1}, 1, 1},
  };
  for (const Case& c : cases) {
    BridgeStats stats(kStart);
    for (int32_t state : c.states) stats.connectionSeen(state);
    const BridgeStats::Snapshot s = stats.snapshot(at(0));
    EXPECT_EQ(c.losses, s.link_losses) << c.what;
    EXPECT_EQ(c.reconnections, s.reconnections) << c.what;
  }
}

// Each cycle lands in the first bucket whose bound it does not exceed; the
// bounds are inclusive, anything past the last one goes to the last bucket,
// and a negative time (a clock read out of order) counts as zero.
TEST(BridgeStatsTest, CycleTimesLandInTheirHistogramBuckets) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    Clock::duration cycle;
    size_t bucket;
  };
  const Case cases[] = {
      {nanoseconds(-5), 0},        {microseconds(0), 0},           {microseconds(25), 0},
      {nanoseconds(25'001), 1},    {microseconds(2000), 6},        {nanoseconds(2'000'001), 7},
      {microseconds(100'000), 11}, {nanoseconds(100'000'001), 12}, {std::chrono::seconds(30), 12},
  };
  BridgeStats stats(kStart);
  std::array<uint64_t, BridgeStats::kCycleBuckets> expected{};
  int64_t expected_sum = 0;
  for (const Case& c : cases) {
    stats.cycleMeasured(c.cycle);
    ++expected[c.bucket];
    expected_sum += std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(c.cycle).count());
    EXPECT_EQ(expected, stats.cycleHistogram().buckets) << "after " << nanoseconds(c.cycle).count() << " ns";
  }
  const BridgeStats::CycleHistogram h = stats.cycleHistogram();
  EXPECT_EQ(std::size(cases), h.count);
  EXPECT_EQ(expected_sum, h.sum_ns);
}

// One writer as the daemon thread, readers as the server's connection
// threads: every value a reader sees is one the writer wrote, and counts
// never go back.
TEST(BridgeStatsTest, ReadersSeeMonotonicCountsWhileTheDaemonThreadWrites) {
  BridgeStats stats;
  constexpr uint64_t kPackages = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 0; i < kPackages; ++i) {
      stats.outputReceived();
      stats.inputSent();
      stats.connectionSeen(i % 1000 == 999 ? 0 : 2);
      stats.cycleMeasured(std::chrono::microseconds(i % 200));
    }
    done.store(true);
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t last_outputs = 0;
      uint64_t last_cycles = 0;
      while (!done.load()) {
        const BridgeStats::Snapshot s = stats.snapshot();
        if (s.output_packages < last_outputs || s.output_packages > kPackages || s.stream_rate_hz < 0.0 ||
            s.link_losses > kPackages / 1000) {
          failures.fetch_add(1);
        }
        last_outputs = s.output_packages;
        const BridgeStats::CycleHistogram h = stats.cycleHistogram();
        if (h.count < last_cycles || h.count > kPackages || h.sum_ns < 0) failures.fetch_add(1);
        last_cycles = h.count;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, failures.load());
  const BridgeStats::Snapshot s = stats.snapshot();
  EXPECT_EQ(kPackages, s.output_packages);
  EXPECT_EQ(kPackages, s.input_packages);
  EXPECT_EQ(kPackages / 1000, s.link_losses);
  EXPECT_EQ(kPackages / 1000 - 1, s.reconnections);
  EXPECT_EQ(kPackages, stats.cycleHistogram().count);
}

}  // namespace

}  // namespace fieldbus
