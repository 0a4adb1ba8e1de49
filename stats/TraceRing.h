#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "image/Registers.h"

namespace fieldbus {

// The last packages of the exchange, for traces at the stream's full rate:
// every cycle that received an output package leaves one entry with a
// sequence number (1, 2, ... for the life of the process), the time the
// output package was received (steady clock, microseconds), how many older
// output packages were read with it but skipped (the loop caught up to the
// newest; the controller's packages between two entries) and every register
// of that output package and of the input package sent in the same cycle.
//
// One writer, the daemon thread, and any number of readers on other threads.
// Each slot is a sequence lock built from atomics: the writer marks the slot
// as being written, stores the values and marks it complete; a reader checks
// the mark before and after copying and drops what was overwritten meanwhile.
// The writer never waits for a reader and allocates nothing after
// construction; a reader that is too slow loses the entries the writer has
// overwritten, and sees that from the sequence numbers.
class TraceRing {
 public:
  // The register of one direction and kind, as named "DIRECTION.KIND.INDEX":
  // "out.int.3", "in.bit.5", "out.double.0".
  struct Register {
    enum Direction : uint8_t { kOut = 0, kIn = 1 };
    enum Kind : uint8_t { kBit = 0, kInt = 1, kDouble = 2 };
    Direction direction = kOut;
    Kind kind = kBit;
    int index = 0;
  };

  // The stream runs at up to 500 packages a second; ten seconds of it.
  static constexpr std::size_t kDefaultCapacity = 5000;
  static constexpr std::size_t kMaxCapacity = 1000000;

  // Reads "out|in . bit|int|double . INDEX" with INDEX decimal, without sign or
  // leading zeros, and within the register count of the kind; nothing for any
  // other text. Pure.
  static std::optional<Register> parseRegister(std::string_view name);

  // Holds the last `capacity` packages (1..kMaxCapacity; other values are
  // clamped into it). Allocates the whole ring here, about kSlotBytes each.
  explicit TraceRing(std::size_t capacity = kDefaultCapacity);
  ~TraceRing();
  TraceRing(const TraceRing&) = delete;
  TraceRing& operator=(const TraceRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Bytes one slot takes.
  static std::size_t slotBytes();

  // Daemon thread only: appends one package with the next sequence number,
  // received at `received_us` after `skipped` older ones that were read but
  // not handed on, overwriting the oldest when the ring is full. Never blocks
  // and allocates nothing.
  void record(int64_t received_us, const ExternIODataEx& output, const ExternIODataEx& input,
              uint64_t skipped = 0);

  // The newest complete sequence number, 0 before the first package. Any
  // thread.
  uint64_t newest() const { return newest_.load(std::memory_order_acquire); }
  // The oldest sequence number still held for `newest` (0 when nothing is).
  uint64_t oldestFor(uint64_t newest) const {
    if (newest == 0) return 0;
    return newest > capacity_ ? newest - capacity_ + 1 : 1;
  }

  // What read() copied: the packages in ascending sequence order, and for
  // each requested register one column with a value per package. Bits and
  // ints are in `ints` (bits 0 or 1), doubles in `doubles`; a register's
  // column is in the vector of its kind, the other one left empty.
  struct Column {
    std::vector<int32_t> ints;
    std::vector<double> doubles;
  };
  struct Slice {
    uint64_t oldest = 0;  // oldest sequence number held when the read began
    uint64_t newest = 0;  // newest sequence number when the read began
    std::vector<uint64_t> seq;
    std::vector<int64_t> received_us;
    std::vector<uint64_t> skipped;  // per package: older ones skipped before it
    std::vector<Column> columns;    // one per requested register, in order
  };

  // Copies the packages after sequence number `after`, at most
  // `max_packages` of them (the oldest first), with the values of
  // `registers`. Packages overwritten before or while they are copied are
  // left out, so the sequence numbers in the slice may have gaps. Any thread;
  // takes no lock, allocates the slice, never delays record().
  Slice read(uint64_t after, const std::vector<Register>& registers, std::size_t max_packages) const;

 private:
  struct Slot;

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint64_t> newest_{0};
};

}  // namespace fieldbus
