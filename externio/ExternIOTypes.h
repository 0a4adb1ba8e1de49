#pragma once

#include <array>
#include <cstdint>
#include <string>

// The controller's address and the six inclusive register bounds. The
// daemon's record takes its address from address discovery and its bounds
// from the register image; -1 marks a bound not yet configured.
struct ExternIOOption {
  std::string ip;
  int32_t bit_first = -1;
  int32_t bit_last = -1;
  int32_t int_first = -1;
  int32_t int_last = -1;
  int32_t double_first = -1;
  int32_t double_last = -1;
};

constexpr int kBitRegisterCount = 128;
constexpr int kIntRegisterCount = 48;
constexpr int kDoubleRegisterCount = 48;

// One image of the registers in one direction. A bit register is one byte;
// any non-zero byte counts as set. Register n of a kind is element n.
struct ExternIODataEx {
  std::array<uint8_t, kBitRegisterCount> bit_registers{};
  std::array<int32_t, kIntRegisterCount> int_registers{};
  std::array<double, kDoubleRegisterCount> double_registers{};
};
static_assert(sizeof(ExternIODataEx) == 704, "ExternIODataEx is 704 bytes");
