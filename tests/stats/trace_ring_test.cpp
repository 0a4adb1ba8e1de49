// The trace ring alone: register names, wrapping, a reader that fell behind,
// and a reader copying while the writer overwrites the slots it copies.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "stats/TraceRing.h"

namespace fieldbus {

namespace {

using Register = TraceRing::Register;

// Package n: every register of both directions derives from n, so that a row
// mixing two packages shows.
void fill(uint64_t n, ExternIODataEx* out, ExternIODataEx* in) {
  for (int i = 0; i < kBitRegisterCount; ++i) {
    out->bit_registers[i] = static_cast<uint8_t>((n + i) % 2 != 0 ? 7 : 0);  // any non-zero byte is set
    in->bit_registers[i] = static_cast<uint8_t>((n + i + 1) % 2);
  }
  for (int i = 0; i < kIntRegisterCount; ++i) {
    out->int_registers[i] = static_cast<int32_t>(n) * (i % 2 == 0 ? 1 : -1) + i;
    in->int_registers[i] = -static_cast<int32_t>(n) - i;
  }
  for (int i = 0; i < kDoubleRegisterCount; ++i) {
    out->double_registers[i] = static_cast<double>(n) + 0.1 * i;
    in->double_registers[i] = -static_cast<double>(n) / 3.0 - i;
  }
}

void recordPackages(TraceRing* ring, uint64_t from, uint64_t to) {
  ExternIODataEx out, in;
  for (uint64_t n = from; n <= to; ++n) {
    fill(n, &out, &in);
    ring->record(static_cast<int64_t>(1000 * n), out, in);
  }
}

Register reg(const char* name) {
  const auto parsed = TraceRing::parseRegister(name);
  EXPECT_TRUE(parsed.has_value()) << name;
  return parsed.value_or(Register{});
}

// Each register's value in package n, as read() answers it.
struct Expected {
  const char* name;
  int64_t (*int_value)(uint64_t n);  // null for doubles
  double (*double_value)(uint64_t n);
};
const Expected kExpected[] = {
    {"out.bit.0", [](uint64_t n) -> int64_t { return n % 2; }, nullptr},
    {"out.bit.127", [](uint64_t n) -> int64_t { return (n + 127) % 2; }, nullptr},
    {"in.bit.64", [](uint64_t n) -> int64_t { return (n + 65) % 2; }, nullptr},
    {"out.int.0", [](uint64_t n) -> int64_t { return static_cast<int64_t>(n); }, nullptr},
    {"out.int.47", [](uint64_t n) -> int64_t { return -static_cast<int64_t>(n) + 47; }, nullptr},
    {"in.int.3", [](uint64_t n) -> int64_t { return -static_cast<int64_t>(n) - 3; }, nullptr},
    {"out.double.1", nullptr, [](uint64_t n) { return static_cast<double>(n) + 0.1; }},
    {"in.double.47", nullptr, [](uint64_t n) { return -static_cast<double>(n) / 3.0 - 47; }},
};

// The first way in which `slice` differs from what it should be, every row
// holding the values of the package it names; empty when it does not.
std::string rowsFault(const TraceRing::Slice& slice) {
  if (slice.seq.size() != slice.received_us.size()) return "seq and received_us differ in size";
  if (std::size(kExpected) != slice.columns.size()) return "not one column per register";
  for (std::size_t row = 0; row < slice.seq.size(); ++row) {
    const uint64_t n = slice.seq[row];
    const std::string where = " of package " + std::to_string(n) + " (row " + std::to_string(row) + ")";
    if (static_cast<int64_t>(1000 * n) != slice.received_us[row]) return "received_us" + where;
    for (std::size_t r = 0; r < std::size(kExpected); ++r) {
      const Expected& e = kExpected[r];
      const bool ints = e.int_value != nullptr;
      if ((ints ? slice.columns[r].ints.size() : slice.columns[r].doubles.size()) != slice.seq.size()) {
        return std::string(e.name) + ": column of another size than seq";
      }
      if (ints ? e.int_value(n) != slice.columns[r].ints[row]
               : e.double_value(n) != slice.columns[r].doubles[row]) {
        return std::string(e.name) + where;
      }
    }
  }
  return "";
}

void expectRows(const TraceRing::Slice& slice) { EXPECT_EQ("", rowsFault(slice)); }

std::vector<Register> expectedRegisters() {
  std::vector<Register> registers;
  for (const Expected& e : kExpected) registers.push_back(reg(e.name));
  return registers;
}

TEST(TraceRingNames, ReadsDirectionKindAndIndex) {
  const struct {
    const char* name;
    bool valid;
    Register::Direction direction;
    Register::Kind kind;
    int index;
  } cases[] = {
      {"out.int.3", true, Register::kOut, Register::kInt, 3},
      {"in.bit.5", true, Register::kIn, Register::kBit, 5},
      {"out.double.0", true, Register::kOut, Register::kDouble, 0},
      {"in.bit.127", true, Register::kIn, Register::kBit, 127},
      {"in.double.47", true, Register::kIn, Register::kDouble, 47},
      {"in.int.48", false, {}, {}, 0},
      {"out.double.48", false, {}, {}, 0},
      {"out.bit.128", false, {}, {}, 0},
      {"out.int.03", false, {}, {}, 0},
      {"out.int.-1", false, {}, {}, 0},
      {"out.int.+1", false, {}, {}, 0},
      {"out.int.", false, {}, {}, 0},
      {"out.int.1.", false, {}, {}, 0},
      {"out.int", false, {}, {}, 0},
      {"OUT.int.1", false, {}, {}, 0},
      {"up.int.1", false, {}, {}, 0},
      {"out.float.1", false, {}, {}, 0},
      {"out.int.4294967299", false, {}, {}, 0},
      {"", false, {}, {}, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = TraceRing::parseRegister(c.name);
    ASSERT_EQ(c.valid, parsed.has_value()) << c.name;
    if (!c.valid) continue;
    EXPECT_EQ(c.direction, parsed->direction) << c.name;
    EXPECT_EQ(c.kind, parsed->kind) << c.name;
    EXPECT_EQ(c.index, parsed->index) << c.name;
  }
}

TEST(TraceRing, EmptyRingAnswersNothing) {
  TraceRing ring(4);
  const TraceRing::Slice slice = ring.read(0, expectedRegisters(), 100);
  EXPECT_EQ(0u, slice.newest);
  EXPECT_EQ(0u, slice.oldest);
  EXPECT_TRUE(slice.seq.empty());
  EXPECT_EQ(std::size(kExpected), slice.columns.size());
}

TEST(TraceRing, KeepsTheLastPackagesAcrossTheWrap) {
  TraceRing ring(4);
  recordPackages(&ring, 1, 3);
  TraceRing::Slice slice = ring.read(0, expectedRegisters(), 100);
  EXPECT_EQ(1u, slice.oldest);
  EXPECT_EQ(3u, slice.newest);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), slice.seq);
  expectRows(slice);

  recordPackages(&ring, 4, 10);  // wraps the ring once and a half
  slice = ring.read(0, expectedRegisters(), 100);
  EXPECT_EQ(7u, slice.oldest);
  EXPECT_EQ(10u, slice.newest);
  EXPECT_EQ((std::vector<uint64_t>{7, 8, 9, 10}), slice.seq);
  expectRows(slice);

  // A reader that has package 8 gets what follows it; one that has the
  // newest gets nothing; max_packages takes the oldest first.
  EXPECT_EQ((std::vector<uint64_t>{9, 10}), ring.read(8, expectedRegisters(), 100).seq);
  EXPECT_TRUE(ring.read(10, expectedRegisters(), 100).seq.empty());
  EXPECT_TRUE(ring.read(11, expectedRegisters(), 100).seq.empty());
  EXPECT_EQ((std::vector<uint64_t>{7, 8}), ring.read(0, expectedRegisters(), 2).seq);
  EXPECT_EQ((std::vector<uint64_t>{9, 10}), ring.read(8, expectedRegisters(), SIZE_MAX).seq);
  const TraceRing::Slice bounds = ring.read(0, expectedRegisters(), 0);
  EXPECT_TRUE(bounds.seq.empty());
  EXPECT_EQ(7u, bounds.oldest);
  EXPECT_EQ(10u, bounds.newest);
}

TEST(TraceRing, AReaderThatFellBehindSeesTheGap) {
  TraceRing ring(4);
  recordPackages(&ring, 1, 2);
  const uint64_t have = ring.read(0, {}, 100).seq.back();
  EXPECT_EQ(2u, have);
  recordPackages(&ring, 3, 9);
  const TraceRing::Slice slice = ring.read(have, expectedRegisters(), 100);
  // Packages 3..5 are gone: the oldest held is past the one after `have`.
  EXPECT_GT(slice.oldest, have + 1);
  EXPECT_EQ(6u, slice.seq.front());
  expectRows(slice);
}

TEST(TraceRing, CapacityIsClampedToAtLeastOne) {
  TraceRing ring(0);
  EXPECT_EQ(1u, ring.capacity());
  recordPackages(&ring, 1, 5);
  const TraceRing::Slice slice = ring.read(0, expectedRegisters(), 100);
  EXPECT_EQ((std::vector<uint64_t>{5}), slice.seq);
  expectRows(slice);
}

// A reader copies while the writer laps a small ring many times: every row it
// gets is one whole package, the rows ascend, and the writer never waits.
// The reader notes the first fault and stops; the test judges only after the
// writer has ended, so a failure neither returns past a running thread nor
// repeats for every row.
TEST(TraceRingConcurrency, ReaderGetsWholePackagesOnlyWhileTheWriterLaps) {
  TraceRing ring(16);
  constexpr uint64_t kPackages = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    recordPackages(&ring, 1, kPackages);
    done.store(true);
  });
  const std::vector<Register> registers = expectedRegisters();
  uint64_t after = 0;
  uint64_t rows = 0;
  uint64_t missed = 0;
  std::string fault;
  while (fault.empty() && (!done.load() || after < ring.newest())) {
    const TraceRing::Slice slice = ring.read(after, registers, 8);
    fault = rowsFault(slice);
    for (uint64_t n : slice.seq) {
      if (!fault.empty()) break;
      if (n <= after) {
        fault = "package " + std::to_string(n) + " after " + std::to_string(after);
        break;
      }
      missed += n - after - 1;
      after = n;
      ++rows;
    }
  }
  writer.join();
  ASSERT_EQ("", fault);
  EXPECT_EQ(kPackages, after);
  EXPECT_EQ(kPackages, rows + missed);
  EXPECT_GT(rows, 0u);
}

}  // namespace

}  // namespace fieldbus
