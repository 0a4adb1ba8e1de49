/*
 * Maps controller register names to a type and a slot, and converts values between control-line
 * text, the raw 64-bit pattern kept in the state, wire bytes and printed text. findVariable is the
 * entry point for names. parseValue, encodeValue, decodeValue and formatValue each switch on the
 * VarType it returns, so one type's handling is spread across them and must stay consistent.
 * wireSize gives the byte counts that encodeValue writes and decodeValue reads.
 */
#include "tools/sim/SimProtocol.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Common/Utils.h"

namespace fieldbus {

namespace ravix_sim {

namespace {

using VANTIR::UTILS::EndianUtils;

constexpr int kWordSlots = 2;
constexpr int kFirstBitRegister = 64;
constexpr int kLastBitRegister = 127;
constexpr int kNumberRegisters = 48;
constexpr int kFirstBoolSlot = kWordSlots;
// Bools take slots 2..65 (64 registers), so ints start at 66 and doubles at 66 + 48 = 114; the
// static_assert checks 114 + 48 = 162.
constexpr int kFirstIntSlot = kFirstBoolSlot + (kLastBitRegister - kFirstBitRegister + 1);
constexpr int kFirstDoubleSlot = kFirstIntSlot + kNumberRegisters;
static_assert(kFirstDoubleSlot + kNumberRegisters == kSlotCount, "slot layout");

bool startsWith(const std::string& text, std::size_t offset, const char* prefix) {
  return text.compare(offset, std::strlen(prefix), prefix) == 0;
}

// The register index that follows `word` at `offset`: decimal digits only, no
// sign and no leading zero (other than "0" itself). -1 when there is none.
int indexAfter(const std::string& name, std::size_t offset, const char* word) {
  if (!startsWith(name, offset, word)) return -1;
  const std::size_t digits = offset + std::strlen(word);
  const std::size_t count = name.size() - digits;
  // Three digits are enough for 127 or 47, and longer runs fail here, so index cannot overflow;
  // the range check is left to the caller.
  if (count == 0 || count > 3) return -1;
  // Rejects "07" or "00", so each register has exactly one name; "0" alone passes.
  if (count > 1 && name[digits] == '0') return -1;
  int index = 0;
  for (std::size_t i = digits; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    index = index * 10 + (name[i] - '0');
  }
  return index;
}

bool allDigits(const std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<Variable> findVariable(const std::string& name, Direction direction) {
  const char* prefix = direction == Direction::Input ? "input_" : "output_";
  if (!startsWith(name, 0, prefix)) return std::nullopt;
  const std::size_t rest = std::strlen(prefix);
  if (name.compare(rest, std::string::npos, "bit_registers0_to_31") == 0) return Variable{VarType::Uint32, 0};
  if (name.compare(rest, std::string::npos, "bit_registers32_to_63") == 0)
    return Variable{VarType::Uint32, 1};
  // "output_bit_register70" gives 70 and slot 2 + 70 - 64 = 8; "output_bit_register5" gives 5,
  // outside 64..127, and the integer and double patterns do not match, so the result is nothing.
  int index = indexAfter(name, rest, "bit_register");
  if (index >= kFirstBitRegister && index <= kLastBitRegister) {
    return Variable{VarType::Bool, kFirstBoolSlot + index - kFirstBitRegister};
  }
  index = indexAfter(name, rest, "int_register");
  // "output_int_register5" gives slot 66 + 5 = 71.
  if (index >= 0 && index < kNumberRegisters) return Variable{VarType::Int32, kFirstIntSlot + index};
  index = indexAfter(name, rest, "double_register");
  if (index >= 0 && index < kNumberRegisters) return Variable{VarType::Double, kFirstDoubleSlot + index};
  return std::nullopt;
}

const char* typeName(VarType type) {
  switch (type) {
    case VarType::Uint32:
      return "UINT32";
    case VarType::Bool:
      return "BOOL";
    case VarType::Int32:
      return "INT32";
    case VarType::Double:
      return "DOUBLE";
  }
  // Reached only for a value outside the four enumerators.
  return "NOT_FOUND";
}

std::size_t wireSize(VarType type) {
  switch (type) {
    case VarType::Bool:
      return 1;
    case VarType::Uint32:
    case VarType::Int32:
      return 4;
    case VarType::Double:
      return 8;
  }
  return 0;
}

bool parseValue(VarType type, const std::string& text, RawValue& out) {
  switch (type) {
    case VarType::Bool:
      if (text == "0" || text == "false") {
        out = 0;
        return true;
      }
      if (text == "1" || text == "true") {
        out = 1;
        return true;
      }
      return false;
    case VarType::Uint32: {
      // At most 10 digits keeps strtoull in range; the max check then refuses
      // 4294967296..9999999999.
      if (!allDigits(text, 0) || text.size() > 10) return false;
      const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
      if (value > std::numeric_limits<uint32_t>::max()) return false;
      out = value;
      return true;
    }
    case VarType::Int32: {
      // A leading '-' is skipped for the digit check; "-" alone fails because allDigits needs at
      // least one digit after it, and 11 characters fit "-2147483648".
      const std::size_t from = (!text.empty() && text[0] == '-') ? 1 : 0;
      if (!allDigits(text, from) || text.size() > 11) return false;
      const long long value = std::strtoll(text.c_str(), nullptr, 10);
      if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return false;
      // Stores the 32-bit two's-complement pattern: -1 becomes 0xFFFFFFFF, the pattern encodeValue
      // sends and formatValue reads back as -1.
      out = static_cast<uint32_t>(static_cast<int32_t>(value));
      return true;
    }
    case VarType::Double: {
      if (text.empty()) return false;
      char* end = nullptr;
      errno = 0;
      const double value = std::strtod(text.c_str(), &end);
      // The whole text must be consumed, and ERANGE rejects values strtod cannot represent, such
      // as "1e999".
      if (end != text.c_str() + text.size() || errno == ERANGE) return false;
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      out = bits;
      return true;
    }
  }
  return false;
}

void encodeValue(VarType type, RawValue value, std::vector<uint8_t>& out) {
  switch (type) {
    case VarType::Bool:
      out.push_back(value != 0 ? 1 : 0);
      return;
    case VarType::Uint32:
      EndianUtils::packTo(static_cast<uint32_t>(value), out);
      return;
    case VarType::Int32:
      EndianUtils::packTo(static_cast<uint32_t>(value), out);
      return;
    case VarType::Double:
      EndianUtils::packTo(static_cast<uint64_t>(value), out);
      return;
  }
}

RawValue decodeValue(VarType type, const uint8_t* bytes) {
  switch (type) {
    case VarType::Bool:
      return bytes[0] != 0 ? 1 : 0;
    case VarType::Uint32:
    case VarType::Int32:
      return EndianUtils::decode<uint32_t>(bytes);
    case VarType::Double:
      return EndianUtils::decode<uint64_t>(bytes);
  }
  return 0;
}

std::string formatValue(VarType type, RawValue value) {
  char text[64];
  switch (type) {
    case VarType::Bool:
      return value != 0 ? "1" : "0";
    case VarType::Uint32:
      std::snprintf(text, sizeof text, "%" PRIu32, static_cast<uint32_t>(value));
      return text;
    case VarType::Int32:
      std::snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(static_cast<uint32_t>(value)));
      return text;
    case VarType::Double: {
      double number;
      std::memcpy(&number, &value, sizeof number);
      // 17 significant digits are enough for the printed text to read back as the same double.
      std::snprintf(text, sizeof text, "%.17g", number);
      return text;
    }
  }
  return "";
}

bool unescapeText(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A lone backslash at the end of the text is malformed.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 's':
        out += ' ';
        break;
      case 'x': {
        // Needs two characters after the 'x': "\x4" at the end fails, while "\x41" appends one
        // byte of value 0x41 and i then skips both digits.
        if (i + 2 >= text.size()) return false;
        const std::string digits = text.substr(i + 1, 2);
        if (digits.size() != 2 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return false;
        }
        out += static_cast<char>(std::strtoul(digits.c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default:
        // Any other escaped character is refused rather than passed through.
        return false;
    }
  }
  return true;
}

}  // namespace ravix_sim

}  // namespace fieldbus
