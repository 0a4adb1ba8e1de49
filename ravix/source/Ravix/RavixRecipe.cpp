#include "Ravix/RavixRecipe.h"

#include <algorithm>
#include <array>
#include <boost/mpl/size.hpp>
#include <cstring>
#include <utility>

#include "Common/Utils.h"
#include "Ravix/RavixRecipeInternal.h"
#include "VantirException.h"
#include "text/Text.h"

namespace VANTIR {

namespace {

using UTILS::EndianUtils;

// The protocol's type table, indexed like the alternatives of RavixTypeVariant.
constexpr std::size_t kTypeCount = 11;
const std::array<const char*, kTypeCount> kTypeNames = {
    "BOOL",   "UINT8",    "UINT16",   "UINT32",       "UINT64",        "INT32",
    "DOUBLE", "VECTOR3D", "VECTOR6D", "VECTOR6INT32", "VECTOR6UINT32",
};
constexpr std::array<std::size_t, kTypeCount> kWireSizes = {1, 1, 2, 4, 8, 4, 8, 24, 48, 24, 24};
static_assert(boost::mpl::size<RavixTypeVariant::types>::value == kTypeCount, "type table out of step");

// Frame offsets: the 3-byte header, then the recipe id, then the values.
constexpr int kIdOffset = 3;
constexpr int kValuesOffset = 4;
// The longest piece of a controller's type text quoted in an exception.
constexpr std::size_t kMaxTypeTextInMessage = 64;

// A hash of a variable name that reads it eight bytes at a time: the names
// of one recipe share long prefixes and differ in their last bytes, which
// every round mixes into all bits.
uint64_t nameHash(const std::string& name) {
  const char* at = name.data();
  const std::size_t size = name.size();
  uint64_t hash = size * 0x9E3779B97F4A7C15ull;
  std::size_t left = size;
  while (left > 8) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
    at += 8;
    left -= 8;
  }
  // The last (up to) eight bytes: read as the name's last eight, which may
  // overlap bytes already mixed in, so that no short copy through memory
  // stalls the load; a name shorter than eight bytes is gathered by shifts.
  uint64_t tail = 0;
  if (size >= 8) {
    std::memcpy(&tail, name.data() + size - 8, 8);
  } else {
    for (std::size_t i = 0; i < size; ++i)
      tail |= static_cast<uint64_t>(static_cast<uint8_t>(at[i])) << (8 * i);
  }
  hash ^= tail;
  // The final mix spreads every input bit over the low bits the table uses.
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ull;
  return hash ^ (hash >> 33);
}

// a == b for the short names of a recipe, eight bytes at a time in place
// (the last eight overlapping), without a call to memcmp.
bool sameName(const std::string& a, const std::string& b) {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size < 8) return a.compare(b) == 0;
  const char* x = a.data();
  const char* y = b.data();
  for (std::size_t at = 0; at + 8 < size; at += 8) {
    uint64_t u;
    uint64_t v;
    std::memcpy(&u, x + at, 8);
    std::memcpy(&v, y + at, 8);
    if (u != v) return false;
  }
  uint64_t u;
  uint64_t v;
  std::memcpy(&u, x + size - 8, 8);
  std::memcpy(&v, y + size - 8, 8);
  return u == v;
}

std::size_t wireSize(const RavixTypeVariant& value) {
  return kWireSizes[static_cast<std::size_t>(value.which())];
}

// The zero value of the type called `type_name`; false when the name is not in
// the table.
bool makeZeroValue(const std::string& type_name, RavixTypeVariant& out) {
  std::size_t index = 0;
  while (index < kTypeCount && type_name != kTypeNames[index]) ++index;
  switch (index) {
    case 0:
      out = false;
      return true;
    case 1:
      out = uint8_t{0};
      return true;
    case 2:
      out = uint16_t{0};
      return true;
    case 3:
      out = uint32_t{0};
      return true;
    case 4:
      out = uint64_t{0};
      return true;
    case 5:
      out = int32_t{0};
      return true;
    case 6:
      out = 0.0;
      return true;
    case 7:
      out = vector3d_t{};
      return true;
    case 8:
      out = vector6d_t{};
      return true;
    case 9:
      out = vector6int32_t{};
      return true;
    case 10:
      out = vector6uint32_t{};
      return true;
    default:
      return false;
  }
}

// Reads one value of the visited alternative from `bytes`, which holds at
// least that alternative's wire size.
struct Decoder : boost::static_visitor<void> {
  const uint8_t* bytes;

  void operator()(bool& value) const { value = bytes[0] != 0; }
  void operator()(uint8_t& value) const { value = bytes[0]; }
  template <typename T>
  void operator()(T& value) const {
    value = EndianUtils::decode<T>(bytes);
  }
  template <typename T, std::size_t N>
  void operator()(std::array<T, N>& value) const {
    for (std::size_t i = 0; i < N; ++i) value[i] = EndianUtils::decode<T>(bytes + i * sizeof(T));
  }
};

// Writes the encoding of the visited alternative at `at` and advances it;
// the caller has made room for the recipe's whole encoded size. Writing
// through a cursor rather than appending to a vector keeps the vector's
// bounds out of the loop: byte stores may alias them, so every append would
// reload them.
struct Encoder : boost::static_visitor<void> {
  uint8_t* at;

  void operator()(bool value) { *at++ = value ? 1 : 0; }
  void operator()(uint8_t value) { *at++ = value; }
  template <typename T>
  void operator()(const T& value) {
    EndianUtils::encode(value, at);
    at += sizeof(T);
  }
  template <typename T, std::size_t N>
  void operator()(const std::array<T, N>& value) {
    for (const T& element : value) (*this)(element);
  }
};

template <typename Array>
bool storeArray(RavixTypeVariant& stored, const Array& value) {
  Array* target = boost::get<Array>(&stored);
  if (target == nullptr) return false;
  *target = value;
  return true;
}

}  // namespace

RavixRecipe::RavixRecipe() = default;
RavixRecipe::~RavixRecipe() = default;

const std::vector<std::string>& RavixRecipe::getRecipe() const { return recipe_list_; }

int RavixRecipe::getID() const { return recipe_id_.load(); }

bool RavixRecipe::setVariantValue(RavixTypeVariant& stored, const vector3d_t& value) {
  return storeArray(stored, value);
}
bool RavixRecipe::setVariantValue(RavixTypeVariant& stored, const vector6d_t& value) {
  return storeArray(stored, value);
}
bool RavixRecipe::setVariantValue(RavixTypeVariant& stored, const vector6int32_t& value) {
  return storeArray(stored, value);
}
bool RavixRecipe::setVariantValue(RavixTypeVariant& stored, const vector6uint32_t& value) {
  return storeArray(stored, value);
}

RavixRecipeInternal::RavixRecipeInternal(const std::vector<std::string>& list) {
  recipe_list_ = list;
  indexNames();
}

void RavixRecipe::indexNames() {
  std::size_t size = 16;
  while (size < 2 * recipe_list_.size()) size *= 2;
  name_index_.assign(size, NameEntry{});
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < recipe_list_.size(); ++i) {
    const uint64_t hash = nameHash(recipe_list_[i]);
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    std::size_t at = hash & mask;
    bool listed = false;
    for (; name_index_[at].position >= 0; at = (at + 1) & mask) {
      const NameEntry& entry = name_index_[at];
      if (entry.tag == tag && recipe_list_[static_cast<std::size_t>(entry.position)] == recipe_list_[i]) {
        listed = true;  // a name listed twice keeps its first position
        break;
      }
    }
    if (!listed) name_index_[at] = NameEntry{tag, static_cast<int32_t>(i)};
  }
}

int RavixRecipe::positionOf(const std::string& name) const {
  if (name_index_.empty()) return indexOf(name);
  const std::size_t mask = name_index_.size() - 1;
  const uint64_t hash = nameHash(name);
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  // At most half full, so the probe meets an empty entry.
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const NameEntry& entry = name_index_[at];
    if (entry.position < 0) return -1;
    if (entry.tag == tag && sameName(recipe_list_[static_cast<std::size_t>(entry.position)], name)) {
      return entry.position;
    }
  }
}

RavixTypeVariant* RavixRecipe::slotByName(const std::string& name) const {
  if (wire_slots_valid_) {
    const int position = positionOf(name);
    return position < 0 ? nullptr : wire_slots_[static_cast<std::size_t>(position)];
  }
  // Before the first package or pack after a set-up, the slots are not laid
  // out yet.
  const auto entry = value_table_.find(name);
  return entry == value_table_.end() ? nullptr : const_cast<RavixTypeVariant*>(&entry->second);
}

std::string RavixRecipe::getTypeName(const std::string& name) const {
  std::lock_guard<std::mutex> lock(update_mutex_);
  const auto entry = value_table_.find(name);
  if (entry == value_table_.end()) return std::string();
  return kTypeNames[static_cast<std::size_t>(entry->second.which())];
}

int RavixRecipe::indexOf(const std::string& name) const {
  const auto found = std::find(recipe_list_.begin(), recipe_list_.end(), name);
  return found == recipe_list_.end() ? -1 : static_cast<int>(found - recipe_list_.begin());
}

RavixRecipe::Values::Values(RavixRecipe& recipe) : recipe_(recipe), lock_(recipe.update_mutex_) {
  recipe_.refreshWireSlots();
}

RavixTypeVariant* RavixRecipe::Values::slotAt(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= recipe_.wire_slots_.size()) return nullptr;
  recipe_.catchUpTable();
  return recipe_.wire_slots_[static_cast<std::size_t>(index)];
}

RavixTypeVariant* RavixRecipe::Values::slotForWrite(int index) {
  RavixTypeVariant* slot = slotAt(index);
  if (slot != nullptr) recipe_.encoded_behind_ = true;
  return slot;
}

const uint8_t* RavixRecipe::Values::encoded() {
  if (!recipe_.one_to_one_) return nullptr;
  recipe_.catchUpEncoded();
  return recipe_.encoded_.data();
}

uint8_t* RavixRecipe::Values::encodedForWrite() {
  if (!recipe_.one_to_one_) return nullptr;
  recipe_.catchUpEncoded();
  recipe_.table_behind_ = true;
  return recipe_.encoded_.data();
}

int RavixRecipe::Values::offsetOf(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= recipe_.wire_offsets_.size()) return -1;
  return static_cast<int>(recipe_.wire_offsets_[static_cast<std::size_t>(index)]);
}

void RavixRecipe::catchUpTable() const {
  if (!table_behind_) return;
  table_behind_ = false;
  Decoder decoder;
  decoder.bytes = encoded_.data();
  for (RavixTypeVariant* slot : wire_slots_) {
    boost::apply_visitor(decoder, *slot);
    decoder.bytes += wireSize(*slot);
  }
}

void RavixRecipe::catchUpEncoded() {
  if (!encoded_behind_) return;
  encoded_behind_ = false;
  Encoder encoder;
  encoder.at = encoded_.data();
  for (RavixTypeVariant* slot : wire_slots_) boost::apply_visitor(encoder, *slot);
}

// A name without an entry gets a null slot and counts with the size of a
// BOOL, the value it would be given.
void RavixRecipe::refreshWireSlots() {
  if (wire_slots_valid_) return;
  catchUpTable();  // the old slots still point at the same entries
  auto& table = value_table_;
  wire_slots_.clear();
  wire_slots_.reserve(recipe_list_.size());
  wire_offsets_.clear();
  wire_offsets_.reserve(recipe_list_.size());
  wire_size_ = 0;
  one_to_one_ = true;
  for (const std::string& name : recipe_list_) {
    const auto entry = table.find(name);
    RavixTypeVariant* slot = entry == table.end() ? nullptr : &entry->second;
    if (slot == nullptr || std::find(wire_slots_.begin(), wire_slots_.end(), slot) != wire_slots_.end()) {
      one_to_one_ = false;
    }
    wire_slots_.push_back(slot);
    wire_offsets_.push_back(wire_size_);
    wire_size_ += slot == nullptr ? kWireSizes[0] : wireSize(*slot);
  }
  // The table is current here (a type change catches it up first).
  encoded_.assign(wire_size_, 0);
  encoded_behind_ = true;
  wire_slots_valid_ = true;
}

void RavixRecipeInternal::parserTypePackage(int package_len, const std::vector<uint8_t>& package) {
  if (package_len < 0 || static_cast<std::size_t>(package_len) > package.size()) {
    throw VantirException(VantirException::Code::RAVIX_RECIPE_PARSER_FAIL, "set-up answer too short");
  }
  parserTypePackage(package.data(), static_cast<std::size_t>(package_len));
}

void RavixRecipeInternal::parserTypePackage(const uint8_t* frame, std::size_t frame_len) {
  std::lock_guard<std::mutex> lock(update_mutex_);
  if (frame_len < static_cast<std::size_t>(kValuesOffset)) {
    throw VantirException(VantirException::Code::RAVIX_RECIPE_PARSER_FAIL, "set-up answer too short");
  }
  catchUpTable();
  recipe_id_ = frame[kIdOffset];
  const std::string types_string(frame + kValuesOffset, frame + frame_len);
  const std::vector<std::string> types_list = UTILS::StringUtils::splitString(types_string, ",");
  if (types_list.size() != recipe_list_.size()) {
    throw VantirException(VantirException::Code::RAVIX_RECIPE_PARSER_FAIL, "not match recipe");
  }
  wire_slots_valid_ = false;
  for (std::size_t i = 0; i < types_list.size(); ++i) {
    RavixTypeVariant value;
    if (!makeZeroValue(types_list[i], value)) {
      // The type text comes from the controller: kept printable and short,
      // since callers log the message.
      throw VantirException(
          VantirException::Code::RAVIX_UNKNOW_VARIABLE_TYPE,
          "variable \"" + recipe_list_[i] + "\" error type: " +
              fieldbus::text::printable(types_list[i], fieldbus::text::logStyle(kMaxTypeTextInMessage)));
    }
    value_table_.emplace(recipe_list_[i], std::move(value));
  }
}

bool RavixRecipeInternal::parserDataPackage(int package_len, const std::vector<uint8_t>& package) {
  if (package_len < 0 || static_cast<std::size_t>(package_len) > package.size()) {
    throw VantirException(VantirException::Code::RAVIX_RECIPE_PARSER_FAIL, "data package too short");
  }
  return parserDataPackage(package.data(), static_cast<std::size_t>(package_len));
}

bool RavixRecipeInternal::parserDataPackage(const uint8_t* frame, std::size_t frame_len) {
  std::lock_guard<std::mutex> lock(update_mutex_);
  if (frame_len < static_cast<std::size_t>(kValuesOffset)) {
    throw VantirException(VantirException::Code::RAVIX_RECIPE_PARSER_FAIL, "data package too short");
  }
  if (frame[kIdOffset] != recipe_id_.load()) return false;

  refreshWireSlots();
  if (frame_len - kValuesOffset < wire_size_) {
    throw VantirException(VantirException::Code::RAVIX_RECIPE_PARSER_FAIL, "data package too short");
  }
  // Names without an entry are given one holding false, decoded like a BOOL
  // (a one-to-one recipe has an entry for every name).
  bool added = false;
  for (std::size_t i = 0; !one_to_one_ && i < wire_slots_.size(); ++i) {
    if (wire_slots_[i] == nullptr) {
      value_table_.emplace(recipe_list_[i], false);
      added = true;
    }
  }
  if (added) {
    wire_slots_valid_ = false;
    refreshWireSlots();
  }

  // The values land in the encoded bytes; the table decodes them when a
  // value is read. A name listed twice takes the value at its last position,
  // which the bytes cannot show at the first one: decoded at once then.
  std::memcpy(encoded_.data(), frame + kValuesOffset, wire_size_);
  encoded_behind_ = false;
  table_behind_ = true;
  if (!one_to_one_) {
    catchUpTable();
    encoded_behind_ = true;
  }
  return true;
}

std::vector<uint8_t> RavixRecipeInternal::packToBytes() {
  std::vector<uint8_t> bytes;
  packTo(bytes);
  return bytes;
}

void RavixRecipeInternal::packTo(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lock(update_mutex_);
  refreshWireSlots();
  for (std::size_t i = 0; !one_to_one_ && i < wire_slots_.size(); ++i) {
    if (wire_slots_[i] == nullptr) {
      throw VantirException(VantirException::Code::RAVIX_RECIPE_PARSER_FAIL, "bad recipe");
    }
  }
  // Every slot has a value, so wire_size_ is the exact size of the values.
  const std::size_t start = out.size();
  out.resize(start + 1 + wire_size_);
  uint8_t* at = out.data() + start;
  *at++ = static_cast<uint8_t>(recipe_id_.load() & 0xFF);
  if (one_to_one_) {
    catchUpEncoded();
    std::memcpy(at, encoded_.data(), wire_size_);
    return;
  }
  catchUpTable();
  Encoder encoder;
  encoder.at = at;
  for (RavixTypeVariant* slot : wire_slots_) boost::apply_visitor(encoder, *slot);
}

}  // namespace VANTIR
