/*
 * Records each exchange cycle's output and input registers into a fixed ring of slots and copies
 * chosen registers back out for readers on other threads. record() packs one direction's bits,
 * ints and doubles into 64-bit atomic words and brackets the stores with an odd and then an even
 * version, publishing the sequence number through newest_ last. read() picks the range of sequence
 * numbers still held, then for each one checks the slot version before and after copying the
 * requested words. It keeps only packages whose version stayed at 2 × seq throughout.
 * parseRegister() turns a register name into the Register that read() indexes by.
 */
#include "stats/TraceRing.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace fieldbus {

namespace {

// One direction's registers packed into 64-bit words: the 128 bits in two
// words, two integers a word, then one double a word.
constexpr std::size_t kBitWords = kBitRegisterCount / 64;
// Ints share a word two at a time: the even index in the low 32 bits, the odd one in the high 32.
constexpr std::size_t kIntWords = kIntRegisterCount / 2;
constexpr std::size_t kFirstIntWord = kBitWords;
constexpr std::size_t kFirstDoubleWord = kBitWords + kIntWords;
// A direction's words run: bit words, then int words, then one word per double.
constexpr std::size_t kDirectionWords = kFirstDoubleWord + kDoubleRegisterCount;
static_assert(kBitRegisterCount % 64 == 0 && kIntRegisterCount % 2 == 0, "registers pack into whole words");

// Copies the double's bytes so it can live in a uint64_t atomic; bitsDouble() reverses it exactly,
// NaN payloads included.
uint64_t doubleBits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double bitsDouble(uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

// A slot's values are atomics read and written relaxed, so that a reader
// copying while the writer stores reads some value rather than racing; the
// version tells the reader whether the copy is whole. Version 2n marks
// package n complete, 2n - 1 package n being written.
struct TraceRing::Slot {
  // Zero until the slot is first written, so it never equals 2 × seq for any seq ≥ 1.
  std::atomic<uint64_t> version;
  std::atomic<int64_t> received_us;
  std::atomic<uint64_t> skipped;
  std::atomic<uint64_t> words[2][kDirectionWords];
};

// For example, "in.int.12" gives kIn, kInt and 12, provided 12 is below kIntRegisterCount;
// "in.int" has no second dot and gives nothing.
std::optional<TraceRing::Register> TraceRing::parseRegister(std::string_view name) {
  Register reg;
  const std::size_t first_dot = name.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const std::string_view direction = name.substr(0, first_dot);
  if (direction == "out") {
    reg.direction = Register::kOut;
  } else if (direction == "in") {
    reg.direction = Register::kIn;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(first_dot + 1);
  const std::size_t second_dot = rest.find('.');
  if (second_dot == std::string_view::npos) return std::nullopt;
  const std::string_view kind = rest.substr(0, second_dot);
  int count = 0;
  if (kind == "bit") {
    reg.kind = Register::kBit;
    count = kBitRegisterCount;
  } else if (kind == "int") {
    reg.kind = Register::kInt;
    count = kIntRegisterCount;
  } else if (kind == "double") {
    reg.kind = Register::kDouble;
    count = kDoubleRegisterCount;
  } else {
    return std::nullopt;
  }
  const std::string_view index = rest.substr(second_dot + 1);
  // Rejects empty or over-three-digit indexes, leading zeros such as "05", and a leading sign such
  // as "-1" or "+1", which from_chars would otherwise take.
  if (index.empty() || index.size() > 3 || (index.size() > 1 && index[0] == '0') || index[0] < '0' ||
      index[0] > '9') {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), reg.index);
  // The end check refuses trailing text such as "3x"; the count check refuses an index past the
  // kind's registers.
  if (ec != std::errc() || end != index.data() + index.size() || reg.index >= count) return std::nullopt;
  return reg;
}

TraceRing::TraceRing(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kMaxCapacity)), slots_(new Slot[capacity_]()) {}

TraceRing::~TraceRing() = default;

std::size_t TraceRing::slotBytes() { return sizeof(Slot); }

void TraceRing::record(int64_t received_us, const ExternIODataEx& output, const ExternIODataEx& input,
                       uint64_t skipped) {
  // Only the writer changes newest_, so its own relaxed load is current.
  const uint64_t seq = newest_.load(std::memory_order_relaxed) + 1;
  // Sequence 1 uses slot 0; with capacity 5000, sequence 5001 reuses slot 0.
  Slot& slot = slots_[(seq - 1) % capacity_];
  slot.version.store(2 * seq - 1, std::memory_order_relaxed);
  // Orders the mark before the values: a reader that sees any new value sees
  // the mark too when it checks the version again.
  std::atomic_thread_fence(std::memory_order_release);
  slot.received_us.store(received_us, std::memory_order_relaxed);
  slot.skipped.store(skipped, std::memory_order_relaxed);
  const ExternIODataEx* const records[2] = {&output, &input};
  for (int d = 0; d < 2; ++d) {
    const ExternIODataEx& record = *records[d];
    std::atomic<uint64_t>* words = slot.words[d];
    for (std::size_t w = 0; w < kBitWords; ++w) {
      uint64_t packed = 0;
      for (std::size_t b = 0; b < 64; ++b) {
        // Bit b of word w holds register w × 64 + b; any nonzero register is stored as 1.
        packed |= static_cast<uint64_t>(record.bit_registers[w * 64 + b] != 0) << b;
      }
      words[w].store(packed, std::memory_order_relaxed);
    }
    for (std::size_t w = 0; w < kIntWords; ++w) {
      // Casting through uint32_t keeps a negative int from sign-extending into its neighbour's
      // half.
      const uint64_t low = static_cast<uint32_t>(record.int_registers[2 * w]);
      const uint64_t high = static_cast<uint32_t>(record.int_registers[2 * w + 1]);
      words[kFirstIntWord + w].store(low | (high << 32), std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < kDoubleRegisterCount; ++i) {
      words[kFirstDoubleWord + i].store(doubleBits(record.double_registers[i]), std::memory_order_relaxed);
    }
  }
  slot.version.store(2 * seq, std::memory_order_release);
  // Published after the slot is marked complete, so a reader that sees seq here finds its slot
  // whole unless it has since been overwritten.
  newest_.store(seq, std::memory_order_release);
}

TraceRing::Slice TraceRing::read(uint64_t after, const std::vector<Register>& registers,
                                 std::size_t max_packages) const {
  Slice slice;
  slice.newest = newest();
  slice.oldest = oldestFor(slice.newest);
  slice.columns.resize(registers.size());
  // Nothing new or nothing asked for: an empty slice, with one empty column per register.
  if (slice.newest == 0 || after >= slice.newest || max_packages == 0) return slice;
  const uint64_t first = std::max(after + 1, slice.oldest);
  // With newest 7000 and capacity 5000, oldest is 2001. after = 100 with max 500 gives 2001 to
  // 2500; after = 6900 gives 6901 to 7000.
  const uint64_t last = first + std::min<uint64_t>(max_packages - 1, slice.newest - first);
  const std::size_t count = static_cast<std::size_t>(last - first + 1);
  slice.seq.reserve(count);
  slice.received_us.reserve(count);
  slice.skipped.reserve(count);
  for (std::size_t r = 0; r < registers.size(); ++r) {
    if (registers[r].kind == Register::kDouble) {
      slice.columns[r].doubles.reserve(count);
    } else {
      slice.columns[r].ints.reserve(count);
    }
  }
  // One package's values, copied before the version is checked again.
  std::vector<uint64_t> copied(registers.size());
  for (uint64_t seq = first; seq <= last; ++seq) {
    const Slot& slot = slots_[(seq - 1) % capacity_];
    const uint64_t before = slot.version.load(std::memory_order_acquire);
    // An odd value means a later package is being written into this slot.
    if (before != 2 * seq) continue;  // overwritten by a later package
    const int64_t received_us = slot.received_us.load(std::memory_order_relaxed);
    const uint64_t skipped = slot.skipped.load(std::memory_order_relaxed);
    for (std::size_t r = 0; r < registers.size(); ++r) {
      const Register& reg = registers[r];
      const std::atomic<uint64_t>* words = slot.words[reg.direction];
      const std::size_t index = static_cast<std::size_t>(reg.index);
      if (reg.kind == Register::kBit) {
        copied[r] = (words[index / 64].load(std::memory_order_relaxed) >> (index % 64)) & 1;
      } else if (reg.kind == Register::kInt) {
        // Index 3 reads the high half of the second int word; the bits above 32 are dropped when
        // the value is pushed.
        copied[r] = words[kFirstIntWord + index / 2].load(std::memory_order_relaxed) >> (32 * (index % 2));
      } else {
        copied[r] = words[kFirstDoubleWord + index].load(std::memory_order_relaxed);
      }
    }
    // Orders the copies before the second version check.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.version.load(std::memory_order_relaxed) != before) continue;  // overwritten while copied
    slice.seq.push_back(seq);
    slice.received_us.push_back(received_us);
    slice.skipped.push_back(skipped);
    for (std::size_t r = 0; r < registers.size(); ++r) {
      if (registers[r].kind == Register::kDouble) {
        slice.columns[r].doubles.push_back(bitsDouble(copied[r]));
      } else {
        // Reinterprets the low 32 bits as signed, giving back negative ints; bits stay 0 or 1.
        slice.columns[r].ints.push_back(static_cast<int32_t>(static_cast<uint32_t>(copied[r])));
      }
    }
  }
  return slice;
}

}  // namespace fieldbus
