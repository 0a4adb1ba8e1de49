#pragma once

// The values `--demo` streams, so that a page, `fieldbusctl watch` and the
// trace show motion without anyone typing a command:
//
//   output_bit_registers0_to_31  bits 0..7 count half-seconds in binary: bit 0
//                                flips every 0.5 s, bit 1 every 1 s, ...
//   output_int_register0         counts up by one in every output package
//   output_int_register1         whole seconds since the simulator started
//   output_double_register0      a sine, 10 * sin(2 pi t / 4 s)
//   output_double_register1      a ramp from 0 to 100 in 10 s, then again
//
// A "set" or "toggle" of one of these variables takes it out of the demo for
// the rest of the run, so that a command always wins.

#include <chrono>
#include <string>
#include <vector>

namespace fieldbus {

namespace ravix_sim {

struct SimState;

// The names of the variables the demo drives, in the order above.
const std::vector<std::string>& demoVariables();

// Writes the demo's values for time `now` into the state's output values,
// skipping the variables a command took out of the demo. Loop thread.
void applyDemo(SimState& state, std::chrono::steady_clock::time_point now);

}  // namespace ravix_sim

}  // namespace fieldbus
