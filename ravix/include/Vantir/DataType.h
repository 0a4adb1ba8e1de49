#pragma once

#include <array>
#include <boost/variant.hpp>
#include <cstdint>

namespace VANTIR {

using vector3d_t = std::array<double, 3>;
using vector6d_t = std::array<double, 6>;
using vector6int32_t = std::array<int32_t, 6>;
using vector6uint32_t = std::array<uint32_t, 6>;

// The value of one protocol variable. The alternative's index is its place in
// the protocol's type table: BOOL, UINT8, UINT16, UINT32, UINT64, INT32,
// DOUBLE, VECTOR3D, VECTOR6D, VECTOR6INT32, VECTOR6UINT32.
using RavixTypeVariant = boost::variant<bool, uint8_t, uint16_t, uint32_t, uint64_t, int32_t, double,
                                        vector3d_t, vector6d_t, vector6int32_t, vector6uint32_t>;

}  // namespace VANTIR
