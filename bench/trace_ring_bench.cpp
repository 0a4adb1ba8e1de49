// What the trace ring costs the exchange: the daemon thread's record() of one
// package, alone and while readers copy from the ring without pause on
// another thread (a reader never makes the writer wait; this shows what the
// shared cache lines cost), and one reader's copy of a second of packages.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "stats/TraceRing.h"

namespace fieldbus {

namespace {

std::vector<TraceRing::Register> someRegisters() {
  std::vector<TraceRing::Register> registers;
  for (const char* name : {"out.bit.5", "in.bit.5", "out.int.3", "in.int.3", "out.double.0", "in.double.0"}) {
    registers.push_back(*TraceRing::parseRegister(name));
  }
  return registers;
}

void BM_RecordOnePackage(benchmark::State& state) {
  TraceRing ring;
  ExternIODataEx out, in;
  int64_t t = 0;
  for (auto _ : state) {
    out.int_registers[3] = static_cast<int32_t>(t);
    ring.record(++t, out, in);
  }
  benchmark::DoNotOptimize(ring.newest());
}
BENCHMARK(BM_RecordOnePackage);

// The writer while a reader copies the newest packages in a loop.
void BM_RecordOnePackageWhileRead(benchmark::State& state) {
  TraceRing ring;
  ExternIODataEx out, in;
  std::atomic<bool> stop{false};
  const std::vector<TraceRing::Register> registers = someRegisters();
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const uint64_t newest = ring.newest();
      benchmark::DoNotOptimize(ring.read(newest > 50 ? newest - 50 : 0, registers, 50));
    }
  });
  int64_t t = 0;
  for (auto _ : state) {
    out.int_registers[3] = static_cast<int32_t>(t);
    ring.record(++t, out, in);
  }
  stop.store(true);
  reader.join();
}
BENCHMARK(BM_RecordOnePackageWhileRead)->UseRealTime();

// A reader's copy of 500 packages (a second at 500 Hz) of six registers.
void BM_ReadOneSecond(benchmark::State& state) {
  TraceRing ring;
  ExternIODataEx out, in;
  for (int64_t t = 1; t <= 5000; ++t) ring.record(t, out, in);
  const std::vector<TraceRing::Register> registers = someRegisters();
  for (auto _ : state) benchmark::DoNotOptimize(ring.read(4500, registers, 500));
}
BENCHMARK(BM_ReadOneSecond);

}  // namespace

}  // namespace fieldbus
