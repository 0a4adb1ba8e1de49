#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace fieldbus {

// The six inclusive register bounds: first and last bit, integer and double
// register. -1 marks a bound not yet configured.
struct RegisterRanges {
  int32_t bit_first = -1;
  int32_t bit_last = -1;
  int32_t int_first = -1;
  int32_t int_last = -1;
  int32_t double_first = -1;
  int32_t double_last = -1;

  bool operator==(const RegisterRanges& other) const {
    return bit_first == other.bit_first && bit_last == other.bit_last && int_first == other.int_first &&
           int_last == other.int_last && double_first == other.double_first &&
           double_last == other.double_last;
  }
  bool operator!=(const RegisterRanges& other) const { return !(*this == other); }
};

// The controller's address and the register bounds. The daemon's record takes
// its address from address discovery and its bounds from the register image;
// the bounds are read as the fields of RegisterRanges.
struct ExternIOOption : RegisterRanges {
  std::string ip;

  const RegisterRanges& ranges() const { return *this; }
  void setRanges(const RegisterRanges& ranges) { static_cast<RegisterRanges&>(*this) = ranges; }
};

constexpr int kBitRegisterCount = 128;
constexpr int kIntRegisterCount = 48;
constexpr int kDoubleRegisterCount = 48;

// True when every range lies within its register count with its first
// register not above its last: the ranges a configuration accepts.
inline bool rangesValid(const RegisterRanges& r) {
  const auto within = [](int32_t first, int32_t last, int count) {
    return first >= 0 && first <= last && last < count;
  };
  return within(r.bit_first, r.bit_last, kBitRegisterCount) &&
         within(r.int_first, r.int_last, kIntRegisterCount) &&
         within(r.double_first, r.double_last, kDoubleRegisterCount);
}

// One image of the registers in one direction. A bit register is one byte;
// any non-zero byte counts as set. Register n of a kind is element n.
struct ExternIODataEx {
  std::array<uint8_t, kBitRegisterCount> bit_registers{};
  std::array<int32_t, kIntRegisterCount> int_registers{};
  std::array<double, kDoubleRegisterCount> double_registers{};
};
static_assert(sizeof(ExternIODataEx) == 704, "ExternIODataEx is 704 bytes");

}  // namespace fieldbus
