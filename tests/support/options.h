#pragma once

#include <cstdint>

#include "image/Registers.h"

namespace fieldbus {

namespace test_support {

// An option for the controller on loopback with the given six bounds.
inline ExternIOOption makeOption(int32_t bit_first, int32_t bit_last, int32_t int_first, int32_t int_last,
                                 int32_t double_first, int32_t double_last) {
  ExternIOOption option;
  option.ip = "127.0.0.1";
  option.setRanges({bit_first, bit_last, int_first, int_last, double_first, double_last});
  return option;
}

}  // namespace test_support

}  // namespace fieldbus
