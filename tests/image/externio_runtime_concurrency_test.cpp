#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "image/ExternIORunTime.h"

namespace fieldbus {

namespace {

constexpr int kWriters = 3;
constexpr int kIterations = 2000;
constexpr int kCandidates = 4;
constexpr int32_t kOutsideInt = -7;
constexpr double kOutsideDouble = -7.5;
constexpr uint8_t kOutsideBit = 7;

// Register i of every kind belongs to writer i % kWriters. Every other
// register of a writer is "stable" (held throughout); the rest are released
// and re-occupied by their holder while the others run.
int holderOf(int index) { return index % kWriters; }
bool isStable(int index) { return (index / kWriters) % 2 == 0; }
std::string ownerName(int writer) { return "writer" + std::to_string(writer); }
// Values a writer stores; zero is the never-written value.
int32_t encode(int writer, int k) { return writer * 1000000 + k + 1; }
bool decodesFor(int32_t value, int writer) {
  return value == 0 || (value / 1000000 == writer && value % 1000000 >= 1 && value % 1000000 <= kIterations);
}

struct Range {
  int32_t first, last;
  std::vector<int> ownedBy(int writer, bool stable) const {
    std::vector<int> out;
    for (int i = first; i <= last; ++i) {
      if (holderOf(i) == writer && isStable(i) == stable) out.push_back(i);
    }
    return out;
  }
};

ExternIOOption candidate(int c) {
  ExternIOOption o;
  o.bit_first = c;
  o.bit_last = 100 + c;
  o.int_first = 0;
  o.int_last = 40 + c;
  o.double_first = c;
  o.double_last = 47;
  return o;
}

// Configuration races, then every operation runs at once on one image: writers
// on their own registers and against each other's, the daemon's transfers,
// output reads and occupancy listings. Each answer is checked against what the
// ownership rules allow.
// Configuration requests race on a fresh image, released together, while the
// daemon waits for the outcome: exactly one wins and the daemon gets its bounds.
// Answers the winning candidate's index.
int raceConfiguration(ExternIORunTime& image) {
  ExternIOOption daemon_option;
  daemon_option.ip = "127.0.0.1";
  std::thread waiter([&] { image.waitConnect(&daemon_option); });

  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> configurers;
  for (int c = 0; c < kCandidates; ++c) {
    configurers.emplace_back([&, c] {
      while (!go) std::this_thread::yield();
      if (image.setRobotConfig(candidate(c))) {
        ++winners;
        winner = c;
      }
    });
  }
  go = true;
  for (auto& t : configurers) t.join();
  waiter.join();
  EXPECT_EQ(winners.load(), 1);
  if (winner < 0) return -1;
  const ExternIOOption chosen = candidate(winner);
  EXPECT_EQ(daemon_option.bit_first, chosen.bit_first);
  EXPECT_EQ(daemon_option.bit_last, chosen.bit_last);
  EXPECT_EQ(daemon_option.int_last, chosen.int_last);
  EXPECT_EQ(daemon_option.double_first, chosen.double_first);
  EXPECT_EQ(daemon_option.ip, "127.0.0.1");
  return winner;
}

// Configuration races, then every operation runs at once on one image: writers
// on their own registers and against each other's, the daemon's transfers,
// output reads and occupancy listings. Each answer is checked against what the
// ownership rules allow.
TEST(RunTimeConcurrency, HammeredImageStaysConsistent) {
  for (int round = 0; round < 20; ++round) {
    ExternIORunTime fresh;
    ASSERT_GE(raceConfiguration(fresh), 0) << "round " << round;
  }
  ExternIORunTime image;
  const int winner = raceConfiguration(image);
  ASSERT_GE(winner, 0);
  const ExternIOOption chosen = candidate(winner);

  const Range bits{chosen.bit_first, chosen.bit_last};
  const Range ints{chosen.int_first, chosen.int_last};
  const Range doubles{chosen.double_first, chosen.double_last};
  size_t stable_count = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (const Range* r : {&bits, &ints, &doubles}) {
      const auto kind = r == &bits   ? ExternIORunTime::Boolean
                        : r == &ints ? ExternIORunTime::Integer
                                     : ExternIORunTime::Double;
      for (bool stable : {true, false}) {
        for (int i : r->ownedBy(w, stable)) ASSERT_TRUE(image.occupyInput(ownerName(w), kind, i));
      }
      stable_count += r->ownedBy(w, true).size();
    }
  }

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string me = ownerName(w);
      const int other = (w + 1) % kWriters;
      const std::string stranger = ownerName(other);
      const auto my_ints = ints.ownedBy(w, true);
      const auto my_doubles = doubles.ownedBy(w, true);
      const auto my_bits = bits.ownedBy(w, true);
      const auto churn = ints.ownedBy(w, false);
      const auto others_ints = ints.ownedBy(other, true);
      for (int k = 0; k < kIterations; ++k) {
        const int i = my_ints[k % my_ints.size()];
        const int d = my_doubles[k % my_doubles.size()];
        const int b = my_bits[k % my_bits.size()];
        const int o = others_ints[k % others_ints.size()];
        const int c = churn[k % churn.size()];
        bool ok = image.setIntegerData(me, i, encode(w, k)) && image.setDoubleData(me, d, encode(w, k)) &&
                  image.setBooleanData(me, b, k % 2 == 1);
        // Someone else's register: neither writing, occupying nor releasing it works.
        ok = ok && !image.setIntegerData(me, o, encode(w, k)) &&
             !image.occupyInput(me, ExternIORunTime::Integer, o);
        image.releaseInput(me, ExternIORunTime::Integer, o);
        // My own churning register: released, it refuses my write until I hold it again.
        image.releaseInput(me, ExternIORunTime::Integer, c);
        ok = ok && !image.setIntegerData(me, c, encode(w, k)) &&
             image.occupyInput(me, ExternIORunTime::Integer, c) && image.setIntegerData(me, c, encode(w, k));
        if (!ok) {
          ADD_FAILURE() << me << " got a wrong answer in iteration " << k;
          return;
        }
      }
    });
  }

  // The daemon: robot outputs k everywhere, and robot-input records checked.
  threads.emplace_back([&] {
    for (int k = 1; k <= kIterations; ++k) {
      ExternIODataEx out;
      out.bit_registers.fill(static_cast<uint8_t>(k % 2));
      out.int_registers.fill(k);
      out.double_registers.fill(k);
      image.setFieldbusInputData(&out);

      ExternIODataEx in;
      in.bit_registers.fill(kOutsideBit);
      in.int_registers.fill(kOutsideInt);
      in.double_registers.fill(kOutsideDouble);
      image.getFieldbusOutputData(&in);
      for (int i = 0; i < kIntRegisterCount; ++i) {
        const bool inside = i >= ints.first && i <= ints.last;
        const int32_t v = in.int_registers[i];
        if (inside ? !decodesFor(v, holderOf(i)) : v != kOutsideInt) {
          ADD_FAILURE() << "int register " << i << " carried " << v;
          return;
        }
      }
      for (int i = 0; i < kDoubleRegisterCount; ++i) {
        const bool inside = i >= doubles.first && i <= doubles.last;
        const double v = in.double_registers[i];
        if (inside ? !decodesFor(static_cast<int32_t>(v), holderOf(i)) || v != static_cast<int32_t>(v)
                   : v != kOutsideDouble) {
          ADD_FAILURE() << "double register " << i << " carried " << v;
          return;
        }
      }
      for (int i = 0; i < kBitRegisterCount; ++i) {
        const bool inside = i >= bits.first && i <= bits.last;
        const uint8_t v = in.bit_registers[i];
        if (inside ? v > 1 : v != kOutsideBit) {
          ADD_FAILURE() << "bit register " << i << " carried " << int(v);
          return;
        }
      }
    }
  });

  // Clients reading outputs: each record is stored whole, so successive reads
  // never see an older record than the one before.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      double last = 0;
      for (int k = 0; k < kIterations; ++k) {
        const int i = (k * 7 + r) % kIntRegisterCount;
        const double values[] = {static_cast<double>(image.getIntegerData(i)), image.getDoubleData(i)};
        for (double v : values) {
          if (v < last || v > kIterations) {
            ADD_FAILURE() << "output read " << v << " after " << last;
            return;
          }
          last = v;
        }
        image.getBooleanData(k % kBitRegisterCount);
      }
    });
  }

  // Listings: sorted, every entry held by its register's writer, stable
  // registers always present.
  threads.emplace_back([&] {
    for (int k = 0; k < kIterations / 4; ++k) {
      const auto listing = image.getOccupyRelationship();
      size_t stable_seen = 0;
      for (size_t n = 0; n < listing.size(); ++n) {
        const auto& e = listing[n];
        const bool ordered = n == 0 || std::make_pair(listing[n - 1].type, listing[n - 1].index) <
                                           std::make_pair(e.type, e.index);
        if (!ordered || e.owner != ownerName(holderOf(e.index))) {
          ADD_FAILURE() << "listing entry " << n << ": kind " << e.type << " index " << e.index << " owner "
                        << e.owner;
          return;
        }
        if (isStable(e.index)) ++stable_seen;
      }
      if (stable_seen != stable_count) {
        ADD_FAILURE() << "listing holds " << stable_seen << " stable registers, want " << stable_count;
        return;
      }
    }
  });

  for (auto& t : threads) t.join();
}

// Two owners write overlapping blocks of integers (A 0..15, B 8..23) as one
// step each and free them again, while a reader copies the input image: every
// copy shows whole blocks, never the halves of two writes.
TEST(RunTimeConcurrency, BlockWritesAreNeverSeenHalfDone) {
  ExternIORunTime image;
  ExternIOOption bounds;
  bounds.bit_first = 0;
  bounds.bit_last = 127;
  bounds.int_first = 0;
  bounds.int_last = 47;
  bounds.double_first = 0;
  bounds.double_last = 47;
  ASSERT_TRUE(image.setRobotConfig(bounds));

  std::atomic<bool> done{false};
  auto writer = [&](int w) {
    const std::string owner = ownerName(w);
    const int first = 8 * w;
    for (int k = 0; k < kIterations; ++k) {
      std::vector<int32_t> values(16, encode(w, k));
      if (image.occupyAndSetIntegers(owner, first, 16, values.data()) ==
          ExternIORunTime::BlockWrite::Written) {
        for (int i = first; i < first + 16; ++i) image.releaseInput(owner, ExternIORunTime::Integer, i);
      }
    }
  };
  int copies = 0;
  std::thread reader([&] {
    ExternIODataEx in;
    while (!done.load()) {
      image.copyInputImage(&in);
      ++copies;
      const auto& r = in.int_registers;
      for (int i = 1; i < 8; ++i) {
        ASSERT_EQ(r[i], r[0]);
        ASSERT_EQ(r[8 + i], r[8]);
        ASSERT_EQ(r[16 + i], r[16]);
      }
      if (r[8] != 0 && decodesFor(r[8], 0)) {
        ASSERT_EQ(r[0], r[8]) << "the overlap holds A's latest block";
      }
      if (r[8] != 0 && decodesFor(r[8], 1)) {
        ASSERT_EQ(r[16], r[8]) << "the overlap holds B's latest block";
      }
    }
  });
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_GT(copies, 0);
  EXPECT_TRUE(image.getOccupyRelationship().empty());
}

}  // namespace

}  // namespace fieldbus
