/*
 * Computes the --demo output values from the time since state.demo_start and writes them into the
 * shared output values before an output package is built. The five slots are looked up by name
 * once, on the first call, and any slot listed in demo_off is left untouched.
 */
#include "tools/sim/SimDemo.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "tools/sim/SimProtocol.h"
#include "tools/sim/SimState.h"

namespace fieldbus {

namespace ravix_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSinePeriodS = 4.0;
constexpr double kSineAmplitude = 10.0;
constexpr double kRampPeriodS = 10.0;
constexpr double kRampTop = 100.0;
constexpr RawValue kCountedBits = 0xFF;

RawValue doubleBits(double number) {
  RawValue value = 0;
  std::memcpy(&value, &number, sizeof value);
  return value;
}

int slotOf(const std::string& name) {
  const std::optional<Variable> variable = findVariable(name, Direction::Output);
  return variable ? variable->slot : -1;
}

}  // namespace

const std::vector<std::string>& demoVariables() {
  static const std::vector<std::string> names = {
      "output_bit_registers0_to_31", "output_int_register0",    "output_int_register1",
      "output_double_register0",     "output_double_register1",
  };
  return names;
}

void applyDemo(SimState& state, std::chrono::steady_clock::time_point now) {
  static const int bits = slotOf(demoVariables()[0]);
  static const int counter = slotOf(demoVariables()[1]);
  static const int seconds = slotOf(demoVariables()[2]);
  static const int sine = slotOf(demoVariables()[3]);
  static const int ramp = slotOf(demoVariables()[4]);
  // Seconds as a double; at t = 13.0 s the ramp gives 100 * fmod(13, 10) / 10 = 30, and the bit
  // word's low byte gets 26.
  const double t = std::chrono::duration<double>(now - state.demo_start).count();
  const auto drive = [&state](int slot, RawValue value) {
    if (slot >= 0 && state.demo_off.count(slot) == 0)
      state.output_values[static_cast<std::size_t>(slot)] = value;
  };
  const RawValue word = state.output_values[static_cast<std::size_t>(bits)];
  // Only the low 8 bits are replaced; bits 8..31 keep whatever the slot held before.
  drive(bits, (word & ~kCountedBits) | (static_cast<RawValue>(t * 2.0) & kCountedBits));
  // Counts from the stored value, so it advances once per call and wraps from 4294967295 to 0.
  drive(counter, (state.output_values[static_cast<std::size_t>(counter)] + 1) & 0xFFFFFFFFu);
  drive(seconds, static_cast<RawValue>(t) & 0xFFFFFFFFu);
  drive(sine, doubleBits(kSineAmplitude * std::sin(2.0 * kPi * t / kSinePeriodS)));
  drive(ramp, doubleBits(kRampTop * std::fmod(t, kRampPeriodS) / kRampPeriodS));
}

}  // namespace ravix_sim

}  // namespace fieldbus
