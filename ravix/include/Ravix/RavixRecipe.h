#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Vantir/DataType.h"

namespace VANTIR {

class RavixRecipeInternal;

// One agreed set of controller variables for one direction: the ordered
// names, the id the controller assigned, and one current value per name.
// Every operation on the values takes the recipe's own mutex, so values may be
// read and written from other threads while the client parses or packs.
class RavixRecipe {
 public:
  virtual ~RavixRecipe();
  RavixRecipe(const RavixRecipe&) = delete;
  RavixRecipe& operator=(const RavixRecipe&) = delete;

  // This recipe as the client's own kind, which it parses into and packs;
  // null for any other kind. Cheaper than a dynamic_cast on every package.
  virtual RavixRecipeInternal* asInternal() { return nullptr; }

  // The variable names in wire order; fixed at construction. Any thread.
  const std::vector<std::string>& getRecipe() const;
  // The id the controller assigned (0 until the set-up answer is parsed).
  // Any thread; takes no lock.
  int getID() const;

  // Copies the value of `name` into `out` under the recipe's lock. Returns
  // false, leaving `out` untouched, when there is no such variable or when its
  // stored type is not exactly T. Any thread; takes update_mutex_.
  template <typename T>
  bool getValue(const std::string& name, T& out) const;

  // Stores `value` into `name` under the recipe's lock, converted to the type
  // the controller declared for it. Returns false, storing nothing, when there
  // is no such variable or when a scalar meets an array type (or an array a
  // different array type). Numbers convert as C++ converts them (integers
  // wrap to the width, bool is "non-zero"); a double going to an integer type
  // is truncated toward zero, saturates at the type's limits and reads NaN as
  // 0, so no value is out of range. Any thread; takes update_mutex_.
  template <typename T>
  bool setValue(const std::string& name, const T& value);

  // The protocol type name ("UINT32", "BOOL", ...) the controller declared for
  // `name`; empty when the recipe has no such variable. Any thread; takes
  // update_mutex_.
  std::string getTypeName(const std::string& name) const;

  // The position of `name` in the wire order (its first one when listed
  // twice), or -1. Positions are fixed at construction, so a caller can
  // resolve its names once and then use Values. Any thread; takes no lock.
  int indexOf(const std::string& name) const;

  // Access to many values by position under one lock: a consumer that moves
  // a whole package takes the recipe's mutex once, not once per value. Holds
  // update_mutex_ for its lifetime; no other operation of the same recipe may
  // be called on this thread meanwhile.
  class Values {
   public:
    explicit Values(RavixRecipe& recipe);
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;

    // The value at wire position `index` when it exists and holds exactly T
    // (no conversion); null otherwise. Valid while this object lives.
    template <typename T>
    const T* get(int index) const {
      RavixTypeVariant* slot = slotAt(index);
      return slot == nullptr ? nullptr : boost::get<T>(slot);
    }
    // Stores `value` at wire position `index` as setValue stores it by name.
    template <typename T>
    bool set(int index, const T& value);

    // The recipe's values encoded as in a data package, in wire order without
    // the id byte: those of the newest package parsed, or of the values
    // stored since. Reading them decodes nothing, so a consumer that knows
    // the declared types can take a whole package from here. Null when a
    // name has no value or a name is listed twice. Valid while this object
    // lives.
    const uint8_t* encoded();
    // The same bytes for writing in place: each value written at
    // offsetOf(position) in its declared type's encoding is the recipe's
    // value from then on (getValue and get see it, packing sends it). Null
    // as for encoded().
    uint8_t* encodedForWrite();
    // The byte offset of wire position `index` within those bytes; -1 out of
    // range.
    int offsetOf(int index) const;

   private:
    RavixTypeVariant* slotAt(int index) const;
    RavixTypeVariant* slotForWrite(int index);

    RavixRecipe& recipe_;
    std::lock_guard<std::mutex> lock_;
  };

 protected:
  RavixRecipe();

  std::vector<std::string> recipe_list_;
  std::unordered_map<std::string, RavixTypeVariant> value_table_;  // guarded by update_mutex_
  std::atomic<int> recipe_id_{0};
  mutable std::mutex update_mutex_;

  // The entries of value_table_ in wire order (null for a name without an
  // entry) and the encoded size of the values, so that decoding and packing
  // walk the recipe without a hash look-up per variable. Entries of the table
  // never move, so the pointers stay valid while entries are added; the cache
  // is rebuilt whenever wire_slots_valid_ is false.
  std::vector<RavixTypeVariant*> wire_slots_;  // guarded by update_mutex_
  std::size_t wire_size_ = 0;                  // guarded by update_mutex_
  bool wire_slots_valid_ = false;              // guarded by update_mutex_

  // Brings wire_slots_, wire_offsets_ and wire_size_ up to date;
  // update_mutex_ held.
  void refreshWireSlots();

  // The wire position of each name, for look-ups by name: an open-addressing
  // table (a power of two long, at most half full) of positions in
  // recipe_list_ with the upper half of their name's hash, position -1 where
  // empty, filled by indexNames() once the list is set. Finding a name hashes
  // it once, eight bytes at a time, and compares the text of the one
  // candidate whose hash matches as a rule; no node walk per access. Never
  // changes after indexNames().
  struct NameEntry {
    uint32_t tag = 0;
    int32_t position = -1;
  };
  std::vector<NameEntry> name_index_;
  void indexNames();
  // The position of `name` (its first when listed twice), or -1. Any thread.
  int positionOf(const std::string& name) const;
  // The value of `name`, or null when it has none: through the wire slots
  // when they are current, else through the table. update_mutex_ held, the
  // table caught up.
  RavixTypeVariant* slotByName(const std::string& name) const;

  // The values encoded in wire order (wire_size_ bytes once the slots are
  // known). The table and these bytes are brought up to date from each
  // other lazily: a parsed package only lands here, and the table decodes it
  // when a value is read by name or position; values stored into the table
  // are encoded here when the bytes are asked for or packed. At most one of
  // the two is behind. All guarded by update_mutex_.
  std::vector<std::size_t> wire_offsets_;
  std::vector<uint8_t> encoded_;
  mutable bool table_behind_ = false;  // encoded_ holds newer values
  bool encoded_behind_ = true;         // the table holds newer values
  // Every name has a value and no name is listed twice, so the bytes and the
  // table hold the same values position by position.
  bool one_to_one_ = false;
  // Decodes encoded_ into the table when it is behind; update_mutex_ held.
  void catchUpTable() const;
  // Encodes the table into encoded_ when they are behind; update_mutex_ held,
  // wire slots current, one_to_one_.
  void catchUpEncoded();

 private:
  static bool setVariantValue(RavixTypeVariant& stored, const vector3d_t& value);
  static bool setVariantValue(RavixTypeVariant& stored, const vector6d_t& value);
  static bool setVariantValue(RavixTypeVariant& stored, const vector6int32_t& value);
  static bool setVariantValue(RavixTypeVariant& stored, const vector6uint32_t& value);
};

using RavixRecipeSharedPtr = std::shared_ptr<RavixRecipe>;

namespace RAVIX_DETAIL {

// `value` converted to the integer type Target: integers and bool as C++
// converts them; floating values truncated toward zero, clamped to Target's
// range, NaN as 0.
template <typename Target, typename Source>
Target convertNumber(Source value) {
  if constexpr (std::is_floating_point<Source>::value) {
    if (std::isnan(value)) return 0;
    const long double truncated = std::trunc(static_cast<long double>(value));
    if (truncated >= static_cast<long double>(std::numeric_limits<Target>::max())) {
      return std::numeric_limits<Target>::max();
    }
    if (truncated <= static_cast<long double>(std::numeric_limits<Target>::lowest())) {
      return std::numeric_limits<Target>::lowest();
    }
    return static_cast<Target>(truncated);
  } else {
    return static_cast<Target>(value);
  }
}

// Stores the number `value` into `stored`, converted to the alternative that
// `stored` holds. False, storing nothing, for an array alternative.
template <typename T>
bool storeNumber(RavixTypeVariant& stored, T value) {
  switch (stored.which()) {
    case 0:
      stored = static_cast<bool>(value != 0);
      return true;
    case 1:
      stored = convertNumber<uint8_t>(value);
      return true;
    case 2:
      stored = convertNumber<uint16_t>(value);
      return true;
    case 3:
      stored = convertNumber<uint32_t>(value);
      return true;
    case 4:
      stored = convertNumber<uint64_t>(value);
      return true;
    case 5:
      stored = convertNumber<int32_t>(value);
      return true;
    case 6:
      stored = static_cast<double>(value);
      return true;
    default:
      return false;
  }
}

}  // namespace RAVIX_DETAIL

template <typename T>
bool RavixRecipe::Values::set(int index, const T& value) {
  RavixTypeVariant* slot = slotForWrite(index);
  if (slot == nullptr) return false;
  if constexpr (std::is_arithmetic<T>::value) {
    return RAVIX_DETAIL::storeNumber(*slot, value);
  } else {
    return setVariantValue(*slot, value);
  }
}

template <typename T>
bool RavixRecipe::getValue(const std::string& name, T& out) const {
  std::lock_guard<std::mutex> lock(update_mutex_);
  catchUpTable();
  const RavixTypeVariant* slot = slotByName(name);
  if (slot == nullptr) return false;
  const T* stored = boost::get<T>(slot);
  if (stored == nullptr) return false;
  out = *stored;
  return true;
}

template <typename T>
bool RavixRecipe::setValue(const std::string& name, const T& value) {
  std::lock_guard<std::mutex> lock(update_mutex_);
  catchUpTable();
  RavixTypeVariant* slot = slotByName(name);
  if (slot == nullptr) return false;
  encoded_behind_ = true;
  if constexpr (std::is_arithmetic<T>::value) {
    return RAVIX_DETAIL::storeNumber(*slot, value);
  } else {
    return setVariantValue(*slot, value);
  }
}

}  // namespace VANTIR
