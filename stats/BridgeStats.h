#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace fieldbus {

// The bridge's traffic counters for the status method and the metrics:
// packages each way (output packages read but not answered among them), the robot link's losses and
// reconnections, the time of the last output package, the stream rate over the last second and a histogram of
// the exchange cycle's time (an output package's arrival to the input package's send).
//
// The daemon thread alone writes them, with relaxed stores and no
// read-modify-write or lock, so counting costs an exchange cycle a clock read
// and a few stores; any thread may read them at any time through snapshot().
// Each value read is one the daemon thread wrote; values read together may be
// a package apart.
class BridgeStats {
 public:
  using Clock = std::chrono::steady_clock;

  // The stream rate counts the output packages of the last kRateWindowBuckets
  // complete buckets of kRateBucket each: one second, lagging at most 100 ms.
  static constexpr std::chrono::milliseconds kRateBucket{100};
  static constexpr int kRateWindowBuckets = 10;

  // Upper bounds (inclusive) of the exchange cycle histogram's buckets, in
  // microseconds; a last bucket takes everything longer. At 500 Hz a period
  // is 2 ms, and a cycle normally takes a few tens of microseconds.
  static constexpr std::array<int64_t, 12> kCycleBoundsMicros{25,   50,   100,   250,   500,   1000,
                                                              2000, 5000, 10000, 20000, 50000, 100000};
  static constexpr size_t kCycleBuckets = kCycleBoundsMicros.size() + 1;

  // The exchange cycle histogram: per-bucket counts (not cumulative; the last
  // is above every bound), their total and the sum of the cycle times.
  struct CycleHistogram {
    std::array<uint64_t, kCycleBuckets> buckets{};
    uint64_t count = 0;
    int64_t sum_ns = 0;
  };

  struct Snapshot {
    uint64_t output_packages = 0;           // every output package read, skipped ones included
    uint64_t output_packages_skipped = 0;   // of those, read but not handed on (the loop caught up)
    uint64_t input_packages = 0;            // every input package, extra ones included
    uint64_t immediate_input_packages = 0;  // of those, sent for a write between output packages
    uint64_t link_losses = 0;
    uint64_t reconnections = 0;
    int64_t ms_since_last_output = -1;  // -1 before the first output package
    double stream_rate_hz = 0.0;
    int64_t uptime_seconds = 0;
  };

  // Counts from `start`, which is also the origin of the uptime.
  explicit BridgeStats(Clock::time_point start = Clock::now()) : start_(start) {}
  BridgeStats(const BridgeStats&) = delete;
  BridgeStats& operator=(const BridgeStats&) = delete;

  // Daemon thread: an output package arrived at `now` (not before the start
  // nor before an earlier call's `now`), after `skipped` older ones that were
  // read with it but not handed on (a loop that fell behind catches up to
  // the newest). Every one counts as received and in the stream rate, so that
  // input packages per output package say how many the robot got answered.
  void outputReceived(Clock::time_point now = Clock::now(), uint64_t skipped = 0) {
    const int64_t since_start = nanosSinceStart(now);
    last_output_ns_.store(since_start, std::memory_order_relaxed);
    const uint64_t packages = 1 + std::min<uint64_t>(skipped, kCountMask - 1);
    add(output_packages_, packages);
    if (skipped > 0) add(output_skipped_, packages - 1);
    const uint64_t bucket = static_cast<uint64_t>(since_start / kBucketNanos);
    std::atomic<uint64_t>& slot = rate_slots_[bucket % kRateSlots];
    const uint64_t word = slot.load(std::memory_order_relaxed);
    // The count saturates below its field's limit rather than spill into the
    // bucket number.
    const uint64_t count = (word >> kCountBits) == bucket ? (word & kCountMask) : 0;
    slot.store((bucket << kCountBits) | std::min<uint64_t>(count + packages, kCountMask),
               std::memory_order_relaxed);
  }

  // Daemon thread: an input package went to the robot.
  void inputSent() { bump(input_packages_); }

  // Daemon thread: an extra input package went to the robot because a write
  // changed an input register between two output packages; counted in the
  // input packages too.
  void immediateInputSent() {
    bump(input_packages_);
    bump(immediate_input_packages_);
  }

  // Daemon thread: an input package went to the robot `cycle` after the
  // output package of the same cycle arrived. A search over a dozen bounds
  // and three stores: no allocation, no lock.
  void cycleMeasured(Clock::duration cycle) {
    const int64_t ns =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(cycle).count());
    size_t bucket = 0;
    while (bucket < kCycleBoundsMicros.size() && ns > kCycleBoundsMicros[bucket] * 1000) ++bucket;
    bump(cycle_buckets_[bucket]);
    cycle_sum_ns_.store(cycle_sum_ns_.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
  }

  // The exchange cycle histogram. Any thread; no lock. The count is the sum
  // of the buckets read, so the two always agree; the sum may be a cycle
  // apart from them.
  CycleHistogram cycleHistogram() const {
    CycleHistogram h;
    for (size_t i = 0; i < kCycleBuckets; ++i) {
      h.buckets[i] = cycle_buckets_[i].load(std::memory_order_relaxed);
      h.count += h.buckets[i];
    }
    h.sum_ns = cycle_sum_ns_.load(std::memory_order_relaxed);
    return h;
  }

  // Daemon thread: the robot link's connection state at the start of an
  // exchange cycle (0 not connected). A state other than 0 after 0 is a
  // connection, counted as a reconnection when an earlier one existed; 0 after
  // another state is a lost link. Only the daemon thread connects and loses the
  // link, once per cycle at most, so seeing the state once a cycle misses none.
  void connectionSeen(int32_t state) {
    if (state != 0 && last_state_ == 0) {
      if (connected_before_) bump(reconnections_);
      connected_before_ = true;
    } else if (state == 0 && last_state_ != 0) {
      bump(link_losses_);
    }
    last_state_ = state;
  }

  // The counters as of `now` (not before the start). Any thread; no lock.
  Snapshot snapshot(Clock::time_point now = Clock::now()) const {
    Snapshot s;
    s.output_packages = output_packages_.load(std::memory_order_relaxed);
    s.output_packages_skipped = output_skipped_.load(std::memory_order_relaxed);
    s.input_packages = input_packages_.load(std::memory_order_relaxed);
    s.immediate_input_packages = immediate_input_packages_.load(std::memory_order_relaxed);
    s.link_losses = link_losses_.load(std::memory_order_relaxed);
    s.reconnections = reconnections_.load(std::memory_order_relaxed);
    const int64_t since_start = nanosSinceStart(now);
    const int64_t last_output = last_output_ns_.load(std::memory_order_relaxed);
    if (last_output >= 0) s.ms_since_last_output = (since_start - last_output) / 1000000;
    s.uptime_seconds = since_start / 1000000000;

    // Sums the complete buckets before the current one; a slot still holding
    // an older bucket's count is outside the window and left out.
    const uint64_t current = static_cast<uint64_t>(since_start / kBucketNanos);
    uint64_t packages = 0;
    for (const std::atomic<uint64_t>& slot : rate_slots_) {
      const uint64_t word = slot.load(std::memory_order_relaxed);
      const uint64_t bucket = word >> kCountBits;
      if (word != 0 && bucket < current && current - bucket <= kRateWindowBuckets) {
        packages += word & kCountMask;
      }
    }
    s.stream_rate_hz = static_cast<double>(packages) * 1000.0 /
                       static_cast<double>(kRateBucket.count() * kRateWindowBuckets);
    return s;
  }

 private:
  // A rate slot holds a bucket number in its upper bits and that bucket's
  // package count in the lower kCountBits (2^24 packages in 100 ms is far
  // beyond any stream). The window's buckets and the current one need
  // kRateWindowBuckets + 1 slots.
  static constexpr int kCountBits = 24;
  static constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
  static constexpr size_t kRateSlots = kRateWindowBuckets + 1;
  static constexpr int64_t kBucketNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kRateBucket).count();

  // Single writer: a load and a store instead of a locked increment.
  static void bump(std::atomic<uint64_t>& counter) { add(counter, 1); }
  static void add(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  int64_t nanosSinceStart(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  }

  const Clock::time_point start_;
  std::atomic<uint64_t> output_packages_{0};
  std::atomic<uint64_t> output_skipped_{0};
  std::atomic<uint64_t> input_packages_{0};
  std::atomic<uint64_t> immediate_input_packages_{0};
  std::atomic<uint64_t> link_losses_{0};
  std::atomic<uint64_t> reconnections_{0};
  std::atomic<int64_t> last_output_ns_{-1};  // since start_
  std::array<std::atomic<uint64_t>, kRateSlots> rate_slots_{};
  std::array<std::atomic<uint64_t>, kCycleBuckets> cycle_buckets_{};
  std::atomic<int64_t> cycle_sum_ns_{0};

  // Daemon thread only.
  int32_t last_state_ = 0;
  bool connected_before_ = false;
};

}  // namespace fieldbus
