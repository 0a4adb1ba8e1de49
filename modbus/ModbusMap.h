#pragma once

#include <cstdint>

#include "image/Registers.h"

namespace fieldbus {

// Where the register image sits in the four Modbus tables. Registers are
// 16-bit words; an integer register takes two (most significant word first),
// a double four (IEEE 754 binary64, most significant word first).
namespace modbus {

// Discrete inputs 0..127: the robot's output bits. Coils 0..127: the input bits.
constexpr int kBitCount = kBitRegisterCount;

// Input registers (robot outputs) and holding registers (robot inputs) share
// this layout: integers from 0, doubles from 100.
constexpr int kIntBase = 0;
constexpr int kIntWords = 2;
constexpr int kIntEnd = kIntBase + kIntWords * kIntRegisterCount;  // 96, one past
constexpr int kDoubleBase = 100;
constexpr int kDoubleWords = 4;
constexpr int kDoubleEnd = kDoubleBase + kDoubleWords * kDoubleRegisterCount;  // 292, one past

// The read-only status block among the input registers.
constexpr int kStatusBase = 300;
constexpr int kStatusLinkUp = 300;          // 1 while the robot link is up
constexpr int kStatusOutputPackages = 301;  // 2 words, unsigned, wraps at 2^32
constexpr int kStatusInputPackages = 303;   // 2 words, unsigned, wraps at 2^32
constexpr int kStatusLinkLosses = 305;      // 2 words, unsigned, wraps at 2^32
constexpr int kStatusRanges = 307;          // six words: bit, int, double first and last
constexpr int kStatusEnd = 313;             // one past

// Every Modbus write acts for this owner of the input registers.
constexpr const char* kOwner = "modbus";

// One row of the map as documented and printed by `fieldbusctl modbus-map`.
struct MapRow {
  const char* table;      // "coils", "discrete inputs", "input registers", "holding registers"
  const char* functions;  // Modbus function codes that reach it
  int first, last;        // addresses, both included
  const char* register_image;
};

constexpr MapRow kMap[] = {
    {"discrete inputs", "2", 0, kBitCount - 1, "output bit registers 0-127"},
    {"coils", "1, 5, 15", 0, kBitCount - 1, "input bit registers 0-127 (reads return the input image)"},
    {"input registers", "4", kIntBase, kIntEnd - 1, "output int registers 0-47: int k at 2k (MSW), 2k+1"},
    {"input registers", "4", kDoubleBase, kDoubleEnd - 1,
     "output double registers 0-47: double k at 100+4k (MSW) .. 103+4k"},
    {"input registers", "4", kStatusLinkUp, kStatusLinkUp, "status: robot link up (1) or down (0)"},
    {"input registers", "4", kStatusOutputPackages, kStatusOutputPackages + 1,
     "status: output packages received (uint32, MSW first)"},
    {"input registers", "4", kStatusInputPackages, kStatusInputPackages + 1,
     "status: input packages sent (uint32, MSW first)"},
    {"input registers", "4", kStatusLinkLosses, kStatusLinkLosses + 1,
     "status: robot link losses (uint32, MSW first)"},
    {"input registers", "4", kStatusRanges, kStatusEnd - 1,
     "status: bit first, bit last, int first, int last, double first, double last"},
    {"holding registers", "3, 6, 16, 23", kIntBase, kIntEnd - 1,
     "input int registers 0-47: int k at 2k (MSW), 2k+1"},
    {"holding registers", "3, 6, 16, 23", kDoubleBase, kDoubleEnd - 1,
     "input double registers 0-47: double k at 100+4k (MSW) .. 103+4k"},
};

}  // namespace modbus

}  // namespace fieldbus
