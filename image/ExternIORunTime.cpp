#include "image/ExternIORunTime.h"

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

template <typename T, size_t N>
bool occupySlot(std::array<InputSlot<T>, N>& slots, const std::string& owner, int index) {
  InputSlot<T>& slot = slots[static_cast<size_t>(index)];
  if (slot.occupied) return slot.owner == owner;
  // The name is copied first: should the copy throw, the slot stays free
  // rather than held by an empty owner that nobody could release.
  slot.owner = owner;
  slot.occupied = true;
  return true;
}

// The block write's check-then-apply; the caller holds the input lock and has
// checked that [first, first + count) lies within the configured range.
template <typename T, size_t N>
bool occupyAndSetBlock(std::array<InputSlot<T>, N>& slots, const std::string& owner, int first, int count,
                       const T* values, bool* changed) {
  for (int i = first; i < first + count; ++i) {
    const InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (slot.occupied && slot.owner != owner) return false;
  }
  // The names are copied into the free slots first, none marked taken yet:
  // should a copy throw, every register stays as it was (a free slot's stale
  // name means nothing). Marking and writing cannot throw.
  for (int i = first; i < first + count; ++i) {
    InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (!slot.occupied) slot.owner = owner;
  }
  for (int i = 0; i < count; ++i) {
    InputSlot<T>& slot = slots[static_cast<size_t>(first + i)];
    slot.occupied = true;
    if (differs(slot.value, values[i])) *changed = true;
    slot.value = values[i];
  }
  return true;
}

template <typename T, size_t N>
void releaseSlot(std::array<InputSlot<T>, N>& slots, ExternIORunTime::IOType kind, const std::string& owner,
                 int index) {
  InputSlot<T>& slot = slotAt(slots, kind, index);
  // Only the holder may free a register; anyone else could otherwise take it
  // away and then write it.
  if (!slot.occupied || slot.owner != owner) return;
  slot.occupied = false;
  slot.owner.clear();  // keeps the capacity, so releasing does not allocate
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
    written = writeSlot(s.bit_slots, Boolean, owner, index, value, &changed);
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
  }
  s.inputChanged(changed);
  return written;
}

bool ExternIORunTime::occupyInput(const std::string& owner, IOType kind, int index) {
  if (owner.size() > kMaxOwnerBytes) return false;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured()) return false;
  // The range test comes first; bounds never exceed the register counts, so an
  // index that passes it is a valid slot index.
  switch (kind) {
    case Boolean:
      if (!inBounds(index, s.ranges.bit_first, s.ranges.bit_last)) return false;
      return occupySlot(s.bit_slots, owner, index);
    case Integer:
      if (!inBounds(index, s.ranges.int_first, s.ranges.int_last)) return false;
      return occupySlot(s.int_slots, owner, index);
    case Double:
      if (!inBounds(index, s.ranges.double_first, s.ranges.double_last)) return false;
      return occupySlot(s.double_slots, owner, index);
  }
  return false;
}

void ExternIORunTime::releaseInput(const std::string& owner, IOType kind, int index) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured()) return;
  switch (kind) {
    case Boolean:
      releaseSlot(s.bit_slots, Boolean, owner, index);
      return;
    case Integer:
      releaseSlot(s.int_slots, Integer, owner, index);
      return;
    case Double:
      releaseSlot(s.double_slots, Double, owner, index);
      return;
  }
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
    if (occupyAndSetBlock(s.bit_slots, owner, first, count, values, &changed)) result = BlockWrite::Written;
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
    if (occupyAndSetBlock(s.int_slots, owner, first, count, values, &changed)) result = BlockWrite::Written;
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
    if (occupyAndSetBlock(s.double_slots, owner, first, count, values, &changed))
      result = BlockWrite::Written;
  }
  s.inputChanged(changed);
  return result;
}

namespace {

template <typename T, size_t N>
bool rangeFree(const std::array<InputSlot<T>, N>& slots, const std::string& owner, int32_t first,
               int32_t last) {
  for (int32_t i = first; i <= last; ++i) {
    const InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (slot.occupied && slot.owner != owner) return false;
  }
  return true;
}

// The caller has checked with rangeFree(). Called twice per kind: first to
// copy the names into the free slots (which may throw, with nothing marked
// yet, as in occupyAndSetBlock()), then to mark them taken.
template <typename T, size_t N>
void takeRange(std::array<InputSlot<T>, N>& slots, const std::string& owner, int32_t first, int32_t last,
               bool mark) {
  for (int32_t i = first; i <= last; ++i) {
    InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (slot.occupied) continue;
    if (mark) {
      slot.occupied = true;
    } else {
      slot.owner = owner;
    }
  }
}

template <typename T, size_t N>
void freeRange(std::array<InputSlot<T>, N>& slots, const std::string& owner, int32_t first, int32_t last) {
  for (int32_t i = first; i <= last; ++i) {
    InputSlot<T>& slot = slots[static_cast<size_t>(i)];
    if (!slot.occupied || slot.owner != owner) continue;
    slot.occupied = false;
    slot.owner.clear();
  }
}

}  // namespace

ExternIORunTime::BlockWrite ExternIORunTime::occupyRanges(const std::string& owner, Kinds kinds) {
  if (owner.size() > kMaxOwnerBytes) return BlockWrite::Refused;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured()) return BlockWrite::NotConfigured;
  const RegisterRanges& r = s.ranges;
  if ((kinds.bits && !rangeFree(s.bit_slots, owner, r.bit_first, r.bit_last)) ||
      (kinds.integers && !rangeFree(s.int_slots, owner, r.int_first, r.int_last)) ||
      (kinds.doubles && !rangeFree(s.double_slots, owner, r.double_first, r.double_last))) {
    return BlockWrite::Refused;
  }
  for (const bool mark : {false, true}) {
    if (kinds.bits) takeRange(s.bit_slots, owner, r.bit_first, r.bit_last, mark);
    if (kinds.integers) takeRange(s.int_slots, owner, r.int_first, r.int_last, mark);
    if (kinds.doubles) takeRange(s.double_slots, owner, r.double_first, r.double_last, mark);
  }
  return BlockWrite::Written;
}

void ExternIORunTime::releaseRanges(const std::string& owner, Kinds kinds) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.input_mutex);
  if (!s.isConfigured()) return;
  const RegisterRanges& r = s.ranges;
  if (kinds.bits) freeRange(s.bit_slots, owner, r.bit_first, r.bit_last);
  if (kinds.integers) freeRange(s.int_slots, owner, r.int_first, r.int_last);
  if (kinds.doubles) freeRange(s.double_slots, owner, r.double_first, r.double_last);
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
