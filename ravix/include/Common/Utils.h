#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace VANTIR {
namespace UTILS {

// Big-endian (most significant byte first) packing of numbers and fixed
// arrays, whatever the host's byte order. Doubles travel as their IEEE-754
// binary64 bit pattern. Nothing here checks lengths: callers make sure the
// bytes to read exist.
class EndianUtils {
 public:
  template <typename T>
  static std::vector<uint8_t> pack(T value) {
    std::vector<uint8_t> out;
    out.reserve(sizeof(T));
    packTo(value, out);
    return out;
  }

  template <typename T, std::size_t N>
  static std::vector<uint8_t> pack(const std::array<T, N>& value) {
    std::vector<uint8_t> out;
    out.reserve(sizeof(T) * N);
    packTo(value, out);
    return out;
  }

  // Writes the sizeof(T) bytes of `value` at `bytes`, which must have room;
  // the inverse of decode.
  template <typename T>
  static void encode(T value, uint8_t* bytes) {
    static_assert(std::is_arithmetic<T>::value && sizeof(T) > 1, "multi-byte scalars only");
    using U = UnsignedOf<sizeof(T)>;
    U bits;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
      bytes[i] = static_cast<uint8_t>(bits >> (8 * (sizeof(T) - 1 - i)));
  }

  // Appends the encoding of `value` to `out`; pack() without a temporary list.
  template <typename T>
  static void packTo(T value, std::vector<uint8_t>& out) {
    static_assert(std::is_arithmetic<T>::value && sizeof(T) > 1, "multi-byte scalars only");
    using U = UnsignedOf<sizeof(T)>;
    U bits;
    std::memcpy(&bits, &value, sizeof(T));
    for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
      out.push_back(static_cast<uint8_t>(bits >> shift));
    }
  }

  template <typename T, std::size_t N>
  static void packTo(const std::array<T, N>& value, std::vector<uint8_t>& out) {
    for (const T& element : value) packTo(element, out);
  }

  template <typename T>
  static void unpack(const std::vector<uint8_t>& message, int& message_offset, T& out_value) {
    unpack(message.begin() + message_offset, out_value);
    message_offset += static_cast<int>(sizeof(T));
  }

  template <typename T, std::size_t N>
  static void unpack(const std::vector<uint8_t>& message, int& message_offset, std::array<T, N>& out_value) {
    for (T& element : out_value) unpack(message, message_offset, element);
  }

  template <typename T>
  static void unpack(std::vector<uint8_t>::const_iterator message, T& out_value) {
    out_value = decode<T>(&*message);
  }

  // Reads sizeof(T) bytes at `bytes`.
  template <typename T>
  static T decode(const uint8_t* bytes) {
    static_assert(std::is_arithmetic<T>::value && sizeof(T) > 1, "multi-byte scalars only");
    using U = UnsignedOf<sizeof(T)>;
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits = static_cast<U>((bits << 8) | bytes[i]);
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
  }

 private:
  template <std::size_t Size>
  using UnsignedOf = std::conditional_t<
      Size == 2, uint16_t,
      std::conditional_t<Size == 4, uint32_t, std::conditional_t<Size == 8, uint64_t, void>>>;
};

class StringUtils {
 public:
  // The pieces of `input` between occurrences of `separator`, empty pieces
  // included: one more piece than there are separators. An empty separator
  // gives `input` as the one piece.
  static std::vector<std::string> splitString(const std::string& input, const std::string& separator);
};

}  // namespace UTILS
}  // namespace VANTIR
