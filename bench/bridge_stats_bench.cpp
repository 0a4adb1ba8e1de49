// What the status counters cost: the daemon thread's counting in one exchange
// cycle, and one reader's snapshot, alone and while the other side runs on
// another thread. Also the register image's whole-image snapshot, which holds
// each of the image's locks once.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "image/ExternIORunTime.h"
#include "stats/BridgeStats.h"

namespace fieldbus {

namespace {

// One synchronised cycle: the connection state seen, an output package into
// the image, an input package sent.
void BM_CountOneCycle(benchmark::State& state) {
  BridgeStats stats;
  for (auto _ : state) {
    stats.connectionSeen(2);
    stats.outputReceived();
    stats.inputSent();
  }
  benchmark::DoNotOptimize(stats.snapshot().output_packages);
}
BENCHMARK(BM_CountOneCycle);

// The same while a reader takes snapshots without pause on another thread, so
// that the counters' cache lines move between the cores.
void BM_CountOneCycleWhileRead(benchmark::State& state) {
  BridgeStats stats;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(stats.snapshot());
  });
  for (auto _ : state) {
    stats.connectionSeen(2);
    stats.outputReceived();
    stats.inputSent();
  }
  stop.store(true);
  reader.join();
}
BENCHMARK(BM_CountOneCycleWhileRead)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  BridgeStats stats;
  for (int i = 0; i < 1000; ++i) stats.outputReceived();
  for (auto _ : state) benchmark::DoNotOptimize(stats.snapshot());
}
BENCHMARK(BM_Snapshot);

// The whole image as "getRegisterImage" copies it, with five occupied inputs.
void BM_ImageSnapshot(benchmark::State& state) {
  ExternIORunTime image;
  RegisterRanges all;
  all.bit_first = all.int_first = all.double_first = 0;
  all.bit_last = 127;
  all.int_last = all.double_last = 47;
  image.setRobotConfig(all);
  for (int i = 0; i < 5; ++i) image.occupyInput("owner-" + std::to_string(i), ExternIORunTime::Integer, i);
  ExternIORunTime::ImageSnapshot snapshot;
  for (auto _ : state) {
    image.getImageSnapshot(&snapshot);
    benchmark::DoNotOptimize(snapshot.owners.data());
  }
}
BENCHMARK(BM_ImageSnapshot);

}  // namespace

}  // namespace fieldbus
