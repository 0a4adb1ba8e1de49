#include "image/ExternIORunTime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace fieldbus {

namespace {

// One input register: the value sent to the robot and who holds it. A free
// slot has an empty owner; releasing keeps the value.
template <typename T>
struct InputSlot {
  T value{};
  bool occupied = false;
  std::string owner;
};

constexpr std::chrono::milliseconds kConfigPollInterval{4};

bool inBounds(int index, int32_t first, int32_t last) { return index >= first && index <= last; }

const char* kindName(ExternIORunTime::IOType kind) {
  switch (kind) {
    case ExternIORunTime::Boolean:
      return "bit";
    case ExternIORunTime::Integer:
      return "integer";
    case ExternIORunTime::Double:
      return "double";
  }
  return "unknown";
}

// The slot of `index`, or std::out_of_range saying which index and bounds.
template <typename Slot, size_t N>
Slot& slotAt(std::array<Slot, N>& slots, ExternIORunTime::IOType kind, int index) {
  if (index < 0 || static_cast<size_t>(index) >= N) {
    throw std::out_of_range(std::string(kindName(kind)) + " register index " + std::to_string(index) +
                            " is outside 0.." + std::to_string(N - 1));
  }
  return slots[static_cast<size_t>(index)];
}

// True when storing `value` over `old` changes what is sent: bit for bit, so
// that -0.0 over 0.0 counts and a NaN over the same NaN does not.
template <typename T>
bool differs(const T& old, const T& value) {
  return std::memcmp(&old, &value, sizeof(T)) != 0;
}

// Shared body of the three writes; the caller holds the input lock. Sets
// `*changed` when the value changed.
template <typename T, size_t N>
bool writeSlot(std::array<InputSlot<T>, N>& slots, ExternIORunTime::IOType kind, const std::string& owner,
               int index, T value, bool* changed) {
  InputSlot<T>& slot = slotAt(slots, kind, index);
  if (!slot.occupied || slot.owner != owner) return false;
  *changed = differs(slot.value, value);
  slot.value = value;
  return true;
}

// Sets `*taken` when the slot was free and is now held.
template <typename T, size_t N>
bool occupySlot(std::array<InputSlot<T>, N>& slots, const std::string& owner, int index, bool* taken) {
  InputSlot<T>& slot = slots[static_cast<size_t>(index)];
  if (slot.occupied) return slot.owner == owner;
  // The name is copied first: should the copy throw, the slot stays free
  // rather than held by an empty owner that nobody could release.
  slot.owner = owner;
  slot.occupied = true;
  *taken = true;
  return true;
}

// The block write's check-then-apply; the caller holds the input lock and has
// checked that [first, first + count) lies within the configured range. The
// register `skip` (the health bit, or -1) is passed over and its value
// ignored. Adds the registers newly taken to `*taken`.
template <typename T, size_t N>
bool occupyAndSetBlock(std::array<InputSlot<T>, N>& slots, const std::string& owner, int first, int count,
                       const T* values, int skip, bool* changed, int* taken) {
  for (int i = first; i < first + count; ++i) {
    const InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (i != skip && slot.occupied && slot.owner != owner) return false;
  }
  // The names are copied into the free slots first, none marked taken yet:
  // should a copy throw, every register stays as it was (a free slot's stale
  // name means nothing). Marking and writing cannot throw.
  for (int i = first; i < first + count; ++i) {
    InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (i != skip && !slot.occupied) slot.owner = owner;
  }
  for (int i = 0; i < count; ++i) {
    if (first + i == skip) continue;
    InputSlot<T>& slot = slots[static_cast<size_t>(first + i)];
    if (!slot.occupied) ++*taken;
    slot.occupied = true;
    if (differs(slot.value, values[i])) *changed = true;
    slot.value = values[i];
  }
  return true;
}

// True when the slot was freed.
template <typename T, size_t N>
bool releaseSlot(std::array<InputSlot<T>, N>& slots, ExternIORunTime::IOType kind, const std::string& owner,
                 int index, int skip) {
  InputSlot<T>& slot = slotAt(slots, kind, index);
  // Only the holder may free a register; anyone else could otherwise take it
  // away and then write it.
  if (index == skip || !slot.occupied || slot.owner != owner) return false;
  slot.occupied = false;
  slot.owner.clear();  // keeps the capacity, so releasing does not allocate
  return true;
}

using Clock = ExternIORunTime::Clock;

// The input timeout's record of one owner: how many registers it holds and
// when it last wrote (or took a free register).
struct OwnerClock {
  std::string name;
  int held = 0;
  Clock::time_point renewed{};
};

// The owners that hold input registers, kept while there is an input
// timeout; guarded by the input lock. The capacity is reserved once and never
// exceeded, so entries are never reallocated: there is at most one entry per
// held register, and the entries of owners that hold nothing (an occupation
// refused, the last register freed elsewhere) are dropped before it fills.
class OwnerClocks {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr size_t kCapacity = 2 * (kBitRegisterCount + kIntRegisterCount + kDoubleRegisterCount);

  bool on() const { return on_; }
  void enable() {
    entries_.reserve(kCapacity);
    on_ = true;
  }

  size_t find(const std::string& owner) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name == owner) return i;
    }
    return npos;
  }
  // The entry of `owner`, added holding nothing when missing. Copying the name
  // may throw, before anything changed; call it before taking registers.
  size_t entryFor(const std::string& owner) {
    const size_t i = find(owner);
    if (i != npos) return i;
    if (entries_.size() == entries_.capacity()) dropIdle();
    entries_.push_back(OwnerClock{owner, 0, {}});
    return entries_.size() - 1;
  }
  // Entry `i` (from entryFor(), no entry removed since) took `n` free registers.
  void took(size_t i, int n, Clock::time_point now) {
    if (n <= 0) return;
    entries_[i].held += n;
    entries_[i].renewed = now;
  }
  void renew(const std::string& owner, Clock::time_point now) {
    const size_t i = find(owner);
    if (i != npos && entries_[i].held > 0) entries_[i].renewed = now;
  }
  void freed(const std::string& owner, int n) {
    if (n <= 0) return;
    const size_t i = find(owner);
    if (i == npos) return;
    entries_[i].held -= n;
    if (entries_[i].held <= 0) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // True when an owner that holds registers was renewed less than `timeout` ago.
  bool anyAlive(Clock::time_point now, Clock::duration timeout) const {
    for (const OwnerClock& e : entries_) {
      if (e.held > 0 && now - e.renewed < timeout) return true;
    }
    return false;
  }
  void dropIdle() {
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(), [](const OwnerClock& e) { return e.held <= 0; }),
        entries_.end());
  }
  std::vector<OwnerClock>& entries() { return entries_; }

 private:
  bool on_ = false;
  std::vector<OwnerClock> entries_;
};

// Every register `owner` holds is freed, and takes `zero` when `zero_it`;
// answers how many. `skip` (the health bit, or -1) is passed over.
template <typename T, size_t N>
int dropOwner(std::array<InputSlot<T>, N>& slots, const std::string& owner, int32_t first, int32_t last,
              int skip, bool zero_it, bool* changed) {
  int freed = 0;
  for (int32_t i = first; i <= last; ++i) {
    InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (i == skip || !slot.occupied || slot.owner != owner) continue;
    slot.occupied = false;
    slot.owner.clear();
    ++freed;
    if (zero_it) {
      if (differs(slot.value, T{})) *changed = true;
      slot.value = T{};
    }
  }
  return freed;
}

// Every register within [first, last] that `owner` holds takes zero; it stays held.
template <typename T, size_t N>
void zeroOwned(std::array<InputSlot<T>, N>& slots, const std::string& owner, int32_t first, int32_t last,
               int skip, bool* changed) {
  for (int32_t i = first; i <= last; ++i) {
    InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (i == skip || !slot.occupied || slot.owner != owner) continue;
    if (differs(slot.value, T{})) *changed = true;
    slot.value = T{};
  }
}

template <typename T, size_t N>
void listSlots(const std::array<InputSlot<T>, N>& slots, ExternIORunTime::IOType kind,
               std::vector<ExternIORunTime::OccupyRela>& out) {
  for (size_t i = 0; i < N; ++i) {
    if (slots[i].occupied) out.push_back({kind, static_cast<int32_t>(i), slots[i].owner});
  }
}

}  // namespace

// The whole state of the image, allocated once by the constructor.
struct ExternIORunTime::State {
  std::mutex input_mutex;
  std::array<InputSlot<bool>, kBitRegisterCount> bit_slots;          // guarded by input_mutex
  std::array<InputSlot<int32_t>, kIntRegisterCount> int_slots;       // guarded by input_mutex
  std::array<InputSlot<double>, kDoubleRegisterCount> double_slots;  // guarded by input_mutex

  std::mutex output_mutex;
  ExternIODataEx output_image;  // guarded by output_mutex

  // Set with release ordering once the bounds below are stored, read with
  // acquire ordering; the bounds never change after it is set, so a reader that
  // sees it set may read them without a lock.
  std::atomic<bool> configured{false};
  RegisterRanges ranges;

  // Makes the test-validate-store-publish of a configuration request one step
  // among concurrent requests. Guards nothing else.
  std::mutex config_mutex;

  bool isConfigured() const { return configured.load(std::memory_order_acquire); }

  // setFailSafe(); set before other threads use the image.
  ExternIORunTime::FailSafe fail_safe;
  std::function<Clock::time_point()> clock;
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
  // The health bit's index, -1 without one; passed as `skip` to the bit
  // slots' helpers.
  int healthBit() const { return fail_safe.health_bit; }
  bool zeroOnFault() const { return fail_safe.fault_action == ExternIORunTime::FaultAction::Zero; }
  // True when `owner` may not hold registers: the health bit's own name.
  bool reservedOwner(const std::string& owner) const {
    return fail_safe.health_bit >= 0 && owner == ExternIORunTime::kHealthOwner;
  }

  OwnerClocks clocks;  // guarded by input_mutex
  std::atomic<uint64_t> input_timeouts{0};

  // The health bit's slot takes whether some owner is alive; input lock held.
  void refreshHealth(Clock::time_point now_) {
    if (fail_safe.health_bit < 0) return;
    bit_slots[static_cast<size_t>(fail_safe.health_bit)].value =
        clocks.anyAlive(now_, fail_safe.input_timeout);
  }

  // Called after a write changed an input value, outside the input lock; set
  // before other threads use the image.
  std::function<void()> on_input_change;

  void inputChanged(bool changed) const {
    if (changed && on_input_change) on_input_change();
  }
};

ExternIORunTime::ExternIORunTime() : state_(std::make_unique<State>()) {}

ExternIORunTime::~ExternIORunTime() = default;

bool ExternIORunTime::setRobotConfig(const RegisterRanges& ranges) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.config_mutex);
  if (s.isConfigured()) return false;
  if (!rangesValid(ranges)) return false;
  // The health bit must be sent: ranges that leave it out are refused.
  if (s.healthBit() >= 0 && !inBounds(s.healthBit(), ranges.bit_first, ranges.bit_last)) return false;
  s.ranges = ranges;
  s.configured.store(true, std::memory_order_release);
  return true;
}

void ExternIORunTime::setInputChangeHook(std::function<void()> hook) {
  state_->on_input_change = std::move(hook);
}

bool ExternIORunTime::waitConnect(ExternIOOption* option) { return waitConnect(option, nullptr); }

bool ExternIORunTime::waitConnect(ExternIOOption* option, const std::function<void()>& on_poll) {
  const State& s = *state_;
  while (!s.isConfigured()) {
    if (on_poll) on_poll();
    std::this_thread::sleep_for(kConfigPollInterval);
  }
  option->setRanges(s.ranges);
  return true;
}

bool ExternIORunTime::getBooleanData(int index) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.output_mutex);
  if (!s.isConfigured()) return false;
  return slotAt(s.output_image.bit_registers, Boolean, index) != 0;
}

int32_t ExternIORunTime::getIntegerData(int index) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.output_mutex);
  if (!s.isConfigured()) return 0;
  return slotAt(s.output_image.int_registers, Integer, index);
}

double ExternIORunTime::getDoubleData(int index) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.output_mutex);
  if (!s.isConfigured()) return 0.0;
  return slotAt(s.output_image.double_registers, Double, index);
}

bool ExternIORunTime::setBooleanData(const std::string& owner, int index, bool value) {
  State& s = *state_;
  bool changed = false;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (!s.isConfigured()) return false;
    if (index == s.healthBit()) return false;
    written = writeSlot(s.bit_slots, Boolean, owner, index, value, &changed);
    if (written && s.clocks.on()) s.clocks.renew(owner, s.now());
  }
  s.inputChanged(changed);
  return written;
}

bool ExternIORunTime::setIntegerData(const std::string& owner, int index, int32_t value) {
  State& s = *state_;
  bool changed = false;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (!s.isConfigured()) return false;
    written = writeSlot(s.int_slots, Integer, owner, index, value, &changed);
    if (written && s.clocks.on()) s.clocks.renew(owner, s.now());
  }
  s.inputChanged(changed);
  return written;
}

bool ExternIORunTime::setDoubleData(const std::string& owner, int index, double value) {
  State& s = *state_;
  bool changed = false;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (!s.isConfigured()) return false;
    written = writeSlot(s.double_slots, Double, owner, index, value, &changed);
    if (written && s.clocks.on()) s.clocks.renew(owner, s.now());
  }
  s.inputChanged(changed);
  return written;
}

bool ExternIORunTime::occupyInput(const std::string& owner, IOType kind, int index) {
  if (owner.size() > kMaxOwnerBytes) return false;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured() || s.reservedOwner(owner)) return false;
  // The range test comes first; bounds never exceed the register counts, so an
  // index that passes it is a valid slot index.
  bool in_range = false;
  switch (kind) {
    case Boolean:
      in_range = inBounds(index, s.ranges.bit_first, s.ranges.bit_last) && index != s.healthBit();
      break;
    case Integer:
      in_range = inBounds(index, s.ranges.int_first, s.ranges.int_last);
      break;
    case Double:
      in_range = inBounds(index, s.ranges.double_first, s.ranges.double_last);
      break;
  }
  if (!in_range) return false;
  // The owner's clock entry is made before the slot changes (it may allocate).
  const size_t clock = s.clocks.on() ? s.clocks.entryFor(owner) : OwnerClocks::npos;
  bool taken = false;
  bool held = false;
  switch (kind) {
    case Boolean:
      held = occupySlot(s.bit_slots, owner, index, &taken);
      break;
    case Integer:
      held = occupySlot(s.int_slots, owner, index, &taken);
      break;
    case Double:
      held = occupySlot(s.double_slots, owner, index, &taken);
      break;
  }
  if (clock != OwnerClocks::npos) s.clocks.took(clock, taken ? 1 : 0, s.now());
  return held;
}

void ExternIORunTime::releaseInput(const std::string& owner, IOType kind, int index) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured()) return;
  bool freed = false;
  switch (kind) {
    case Boolean:
      freed = releaseSlot(s.bit_slots, Boolean, owner, index, s.healthBit());
      break;
    case Integer:
      freed = releaseSlot(s.int_slots, Integer, owner, index, -1);
      break;
    case Double:
      freed = releaseSlot(s.double_slots, Double, owner, index, -1);
      break;
  }
  if (freed && s.clocks.on()) s.clocks.freed(owner, 1);
}

std::vector<ExternIORunTime::OccupyRela> ExternIORunTime::getOccupyRelationship() {
  State& s = *state_;
  std::vector<OccupyRela> out;
  // Allocated before the lock: only the names are copied while it is held.
  out.reserve(kBitRegisterCount + kIntRegisterCount + kDoubleRegisterCount);
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured()) return out;
  listSlots(s.bit_slots, Boolean, out);
  listSlots(s.int_slots, Integer, out);
  listSlots(s.double_slots, Double, out);
  return out;
}

namespace {

// True when [first, first + count) is a non-empty block within [lo, hi]; no
// arithmetic that can overflow.
bool blockInBounds(int first, int count, int32_t lo, int32_t hi) {
  return count >= 1 && first >= lo && first <= hi && count <= hi - first + 1;
}

}  // namespace

ExternIORunTime::BlockWrite ExternIORunTime::occupyAndSetBits(const std::string& owner, int first, int count,
                                                              const bool* values) {
  if (owner.size() > kMaxOwnerBytes) return BlockWrite::Refused;
  State& s = *state_;
  bool changed = false;
  BlockWrite result = BlockWrite::Refused;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (!s.isConfigured()) return BlockWrite::NotConfigured;
    if (!blockInBounds(first, count, s.ranges.bit_first, s.ranges.bit_last)) return BlockWrite::Refused;
    // A block that is the health bit alone writes nothing: refused.
    if (count == 1 && first == s.healthBit()) return BlockWrite::Refused;
    if (s.reservedOwner(owner)) return BlockWrite::Refused;
    const size_t clock = s.clocks.on() ? s.clocks.entryFor(owner) : OwnerClocks::npos;
    int taken = 0;
    if (occupyAndSetBlock(s.bit_slots, owner, first, count, values, s.healthBit(), &changed, &taken)) {
      result = BlockWrite::Written;
      if (clock != OwnerClocks::npos) {
        const Clock::time_point now = s.now();
        s.clocks.took(clock, taken, now);
        s.clocks.renew(owner, now);
      }
    }
  }
  s.inputChanged(changed);
  return result;
}

ExternIORunTime::BlockWrite ExternIORunTime::occupyAndSetIntegers(const std::string& owner, int first,
                                                                  int count, const int32_t* values) {
  if (owner.size() > kMaxOwnerBytes) return BlockWrite::Refused;
  State& s = *state_;
  bool changed = false;
  BlockWrite result = BlockWrite::Refused;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (!s.isConfigured()) return BlockWrite::NotConfigured;
    if (!blockInBounds(first, count, s.ranges.int_first, s.ranges.int_last)) return BlockWrite::Refused;
    if (s.reservedOwner(owner)) return BlockWrite::Refused;
    const size_t clock = s.clocks.on() ? s.clocks.entryFor(owner) : OwnerClocks::npos;
    int taken = 0;
    if (occupyAndSetBlock(s.int_slots, owner, first, count, values, -1, &changed, &taken)) {
      result = BlockWrite::Written;
      if (clock != OwnerClocks::npos) {
        const Clock::time_point now = s.now();
        s.clocks.took(clock, taken, now);
        s.clocks.renew(owner, now);
      }
    }
  }
  s.inputChanged(changed);
  return result;
}

ExternIORunTime::BlockWrite ExternIORunTime::occupyAndSetDoubles(const std::string& owner, int first,
                                                                 int count, const double* values) {
  if (owner.size() > kMaxOwnerBytes) return BlockWrite::Refused;
  State& s = *state_;
  bool changed = false;
  BlockWrite result = BlockWrite::Refused;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (!s.isConfigured()) return BlockWrite::NotConfigured;
    if (!blockInBounds(first, count, s.ranges.double_first, s.ranges.double_last)) return BlockWrite::Refused;
    if (s.reservedOwner(owner)) return BlockWrite::Refused;
    const size_t clock = s.clocks.on() ? s.clocks.entryFor(owner) : OwnerClocks::npos;
    int taken = 0;
    if (occupyAndSetBlock(s.double_slots, owner, first, count, values, -1, &changed, &taken)) {
      result = BlockWrite::Written;
      if (clock != OwnerClocks::npos) {
        const Clock::time_point now = s.now();
        s.clocks.took(clock, taken, now);
        s.clocks.renew(owner, now);
      }
    }
  }
  s.inputChanged(changed);
  return result;
}

namespace {

template <typename T, size_t N>
bool rangeFree(const std::array<InputSlot<T>, N>& slots, const std::string& owner, int32_t first,
               int32_t last, int skip) {
  for (int32_t i = first; i <= last; ++i) {
    const InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (i != skip && slot.occupied && slot.owner != owner) return false;
  }
  return true;
}

// The caller has checked with rangeFree(). Called twice per kind: first to
// copy the names into the free slots (which may throw, with nothing marked
// yet, as in occupyAndSetBlock()), then to mark them taken, counting them
// in `*taken`. `skip` (the health bit, or -1) is passed over.
template <typename T, size_t N>
void takeRange(std::array<InputSlot<T>, N>& slots, const std::string& owner, int32_t first, int32_t last,
               int skip, bool mark, int* taken) {
  for (int32_t i = first; i <= last; ++i) {
    InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (i == skip || slot.occupied) continue;
    if (mark) {
      slot.occupied = true;
      ++*taken;
    } else {
      slot.owner = owner;
    }
  }
}

}  // namespace

ExternIORunTime::BlockWrite ExternIORunTime::occupyRanges(const std::string& owner, Kinds kinds) {
  if (owner.size() > kMaxOwnerBytes) return BlockWrite::Refused;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured()) return BlockWrite::NotConfigured;
  if (s.reservedOwner(owner)) return BlockWrite::Refused;
  const RegisterRanges& r = s.ranges;
  const int skip = s.healthBit();
  if ((kinds.bits && !rangeFree(s.bit_slots, owner, r.bit_first, r.bit_last, skip)) ||
      (kinds.integers && !rangeFree(s.int_slots, owner, r.int_first, r.int_last, -1)) ||
      (kinds.doubles && !rangeFree(s.double_slots, owner, r.double_first, r.double_last, -1))) {
    return BlockWrite::Refused;
  }
  const size_t clock = s.clocks.on() ? s.clocks.entryFor(owner) : OwnerClocks::npos;
  int taken = 0;
  for (const bool mark : {false, true}) {
    if (kinds.bits) takeRange(s.bit_slots, owner, r.bit_first, r.bit_last, skip, mark, &taken);
    if (kinds.integers) takeRange(s.int_slots, owner, r.int_first, r.int_last, -1, mark, &taken);
    if (kinds.doubles) takeRange(s.double_slots, owner, r.double_first, r.double_last, -1, mark, &taken);
  }
  if (clock != OwnerClocks::npos) s.clocks.took(clock, taken, s.now());
  return BlockWrite::Written;
}

void ExternIORunTime::releaseRanges(const std::string& owner, Kinds kinds) {
  dropRanges(owner, kinds, false);
}

void ExternIORunTime::loseRanges(const std::string& owner, Kinds kinds) { dropRanges(owner, kinds, true); }

void ExternIORunTime::dropRanges(const std::string& owner, Kinds kinds, bool lost) {
  State& s = *state_;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (!s.isConfigured()) return;
    const bool zero_it = lost && s.zeroOnFault();
    const RegisterRanges& r = s.ranges;
    int freed = 0;
    if (kinds.bits) {
      freed += dropOwner(s.bit_slots, owner, r.bit_first, r.bit_last, s.healthBit(), zero_it, &changed);
    }
    if (kinds.integers)
      freed += dropOwner(s.int_slots, owner, r.int_first, r.int_last, -1, zero_it, &changed);
    if (kinds.doubles) {
      freed += dropOwner(s.double_slots, owner, r.double_first, r.double_last, -1, zero_it, &changed);
    }
    if (s.clocks.on()) s.clocks.freed(owner, freed);
  }
  s.inputChanged(changed);
}

void ExternIORunTime::faultRanges(const std::string& owner, Kinds kinds) {
  State& s = *state_;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    if (!s.isConfigured() || !s.zeroOnFault()) return;
    const RegisterRanges& r = s.ranges;
    if (kinds.bits) zeroOwned(s.bit_slots, owner, r.bit_first, r.bit_last, s.healthBit(), &changed);
    if (kinds.integers) zeroOwned(s.int_slots, owner, r.int_first, r.int_last, -1, &changed);
    if (kinds.doubles) zeroOwned(s.double_slots, owner, r.double_first, r.double_last, -1, &changed);
  }
  s.inputChanged(changed);
}

bool ExternIORunTime::setFailSafe(const FailSafe& fail_safe, std::function<Clock::time_point()> now) {
  if (fail_safe.input_timeout < Clock::duration::zero()) return false;
  if (fail_safe.health_bit != -1 && (fail_safe.health_bit < 0 || fail_safe.health_bit >= kBitRegisterCount ||
                                     fail_safe.input_timeout == Clock::duration::zero())) {
    return false;
  }
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  s.fail_safe = fail_safe;
  s.clock = std::move(now);
  if (fail_safe.input_timeout > Clock::duration::zero()) s.clocks.enable();
  if (fail_safe.health_bit >= 0) {
    // Held by the image from the start; it lies within the ranges once they
    // are set (setRobotConfig refuses others), and nothing lists it before.
    InputSlot<bool>& slot = s.bit_slots[static_cast<size_t>(fail_safe.health_bit)];
    slot.owner = kHealthOwner;
    slot.occupied = true;
    slot.value = false;
  }
  return true;
}

const ExternIORunTime::FailSafe& ExternIORunTime::failSafe() const { return state_->fail_safe; }

uint64_t ExternIORunTime::inputTimeouts() const {
  return state_->input_timeouts.load(std::memory_order_relaxed);
}

void ExternIORunTime::renewOwner(const std::string& owner) {
  State& s = *state_;
  if (!s.clocks.on()) return;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  s.clocks.renew(owner, s.now());
}

std::vector<ExternIORunTime::QuietOwner> ExternIORunTime::expireQuietOwners() {
  State& s = *state_;
  std::vector<QuietOwner> quiet;
  if (!s.clocks.on()) return quiet;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    const Clock::time_point now = s.now();
    const bool zero_it = s.zeroOnFault();
    std::vector<OwnerClock>& entries = s.clocks.entries();
    for (OwnerClock& e : entries) {
      if (e.held <= 0 || now - e.renewed < s.fail_safe.input_timeout) continue;
      // Every slot is looked at, whatever the ranges: a held slot lies in them.
      int freed = dropOwner(s.bit_slots, e.name, 0, kBitRegisterCount - 1, s.healthBit(), zero_it, &changed);
      freed += dropOwner(s.int_slots, e.name, 0, kIntRegisterCount - 1, -1, zero_it, &changed);
      freed += dropOwner(s.double_slots, e.name, 0, kDoubleRegisterCount - 1, -1, zero_it, &changed);
      quiet.push_back(QuietOwner{e.name, freed});
      e.held = 0;
    }
    s.clocks.dropIdle();
    s.refreshHealth(now);
  }
  if (!quiet.empty()) {
    s.input_timeouts.fetch_add(quiet.size(), std::memory_order_relaxed);
  }
  s.inputChanged(changed);
  return quiet;
}

void ExternIORunTime::copyInputImage(ExternIODataEx* record) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  for (size_t i = 0; i < s.bit_slots.size(); ++i) record->bit_registers[i] = s.bit_slots[i].value ? 1 : 0;
  for (size_t i = 0; i < s.int_slots.size(); ++i) record->int_registers[i] = s.int_slots[i].value;
  for (size_t i = 0; i < s.double_slots.size(); ++i) record->double_registers[i] = s.double_slots[i].value;
}

void ExternIORunTime::copyOutputImage(ExternIODataEx* record) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.output_mutex);
  *record = s.output_image;
}

bool ExternIORunTime::getRanges(RegisterRanges* ranges) const {
  const State& s = *state_;
  if (!s.isConfigured()) return false;
  *ranges = s.ranges;
  return true;
}

void ExternIORunTime::getImageSnapshot(ImageSnapshot* snapshot) {
  State& s = *state_;
  snapshot->owners.clear();
  {
    std::lock_guard<std::mutex> lock(s.input_mutex);
    for (size_t i = 0; i < s.bit_slots.size(); ++i) snapshot->input.bit_registers[i] = s.bit_slots[i].value;
    for (size_t i = 0; i < s.int_slots.size(); ++i) snapshot->input.int_registers[i] = s.int_slots[i].value;
    for (size_t i = 0; i < s.double_slots.size(); ++i) {
      snapshot->input.double_registers[i] = s.double_slots[i].value;
    }
    if (s.isConfigured()) {
      listSlots(s.bit_slots, Boolean, snapshot->owners);
      listSlots(s.int_slots, Integer, snapshot->owners);
      listSlots(s.double_slots, Double, snapshot->owners);
    }
  }
  std::lock_guard<std::mutex> lock(s.output_mutex);
  snapshot->output = s.output_image;
}

void ExternIORunTime::setFieldbusInputData(const ExternIODataEx* record) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.output_mutex);
  if (!s.isConfigured()) return;
  s.output_image = *record;
}

void ExternIORunTime::getFieldbusOutputData(ExternIODataEx* record) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured()) return;
  if (s.healthBit() >= 0) s.refreshHealth(s.now());
  // Ranges are inclusive and within the register counts once configured.
  for (int32_t i = s.ranges.bit_first; i <= s.ranges.bit_last; ++i) {
    record->bit_registers[i] = s.bit_slots[i].value ? 1 : 0;
  }
  for (int32_t i = s.ranges.int_first; i <= s.ranges.int_last; ++i) {
    record->int_registers[i] = s.int_slots[i].value;
  }
  for (int32_t i = s.ranges.double_first; i <= s.ranges.double_last; ++i) {
    record->double_registers[i] = s.double_slots[i].value;
  }
}

}  // namespace fieldbus
