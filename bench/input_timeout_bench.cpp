// What the input timeout costs: one client write with and without it, with
// 1 to 32 owners holding registers (a write looks its owner up among them),
// the daemon thread's copy of the inputs with a health bit, and one sweep.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "image/ExternIORunTime.h"

namespace fieldbus {

namespace {

// An image with every range in full and `owners` owners holding one integer
// register each; with `timeout`, the fail-safe settings on, health bit 127.
void prepare(ExternIORunTime& image, int owners, bool timeout) {
  if (timeout) {
    ExternIORunTime::FailSafe fs;
    fs.input_timeout = std::chrono::hours(1);
    fs.health_bit = 127;
    image.setFailSafe(fs);
  }
  RegisterRanges all;
  all.bit_first = all.int_first = all.double_first = 0;
  all.bit_last = 127;
  all.int_last = all.double_last = 47;
  image.setRobotConfig(all);
  for (int i = 0; i < owners; ++i)
    image.occupyInput("owner-" + std::to_string(i), ExternIORunTime::Integer, i);
}

// The last owner's write: the longest look-up.
void BM_Write(benchmark::State& state) {
  ExternIORunTime image;
  const int owners = static_cast<int>(state.range(0));
  prepare(image, owners, state.range(1) != 0);
  const std::string owner = "owner-" + std::to_string(owners - 1);
  int32_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(image.setIntegerData(owner, owners - 1, ++value));
}
BENCHMARK(BM_Write)->ArgNames({"owners", "timeout"})->ArgsProduct({{1, 8, 32}, {0, 1}});

// The daemon thread's copy of the inputs into the input package.
void BM_InputPackage(benchmark::State& state) {
  ExternIORunTime image;
  prepare(image, 8, state.range(0) != 0);
  ExternIODataEx record;
  for (auto _ : state) {
    image.getFieldbusOutputData(&record);
    benchmark::DoNotOptimize(record.bit_registers.data());
  }
}
BENCHMARK(BM_InputPackage)->ArgName("timeout")->Arg(0)->Arg(1);

// One sweep that finds nobody quiet, as the timer runs it.
void BM_Sweep(benchmark::State& state) {
  ExternIORunTime image;
  prepare(image, static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(image.expireQuietOwners());
}
BENCHMARK(BM_Sweep)->ArgName("owners")->Arg(8)->Arg(32);

}  // namespace

}  // namespace fieldbus
