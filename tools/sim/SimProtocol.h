#pragma once

// The controller side of the Ravix protocol without any socket: the
// controller's register variables and their types and the value encoding for
// data packages. Frames are split and built by the protocol library's
// RavixFrameReader and makeFrame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fieldbus {

namespace ravix_sim {

// Package type codes (the code read as ASCII).
constexpr uint8_t kRequestProtocolVersion = 'V';
constexpr uint8_t kGetControllerVersion = 'v';
constexpr uint8_t kSetupOutputs = 'O';
constexpr uint8_t kSetupInputs = 'I';
constexpr uint8_t kStart = 'S';
constexpr uint8_t kPause = 'P';
constexpr uint8_t kDataPackage = 'U';
constexpr uint8_t kTextMessage = 'M';

// Which side of the controller a variable belongs to: "input_" variables are
// written by the client, "output_" variables are streamed to it.
enum class Direction { Input, Output };

enum class VarType { Uint32, Bool, Int32, Double };

// Every direction has the same 162 register variables: two 32-bit words for
// bit registers 0 to 63, bit registers 64 to 127, integer registers 0 to 47
// and double registers 0 to 47. `slot` numbers them 0..161 in that order.
constexpr int kSlotCount = 162;

struct Variable {
  VarType type;
  int slot;
};

// The variable called `name` in `direction`, or nothing when the controller
// has no such variable (unknown name, index out of range, leading zeros).
std::optional<Variable> findVariable(const std::string& name, Direction direction);

// The protocol type name ("UINT32", "BOOL", "INT32", "DOUBLE").
const char* typeName(VarType type);

// Bytes the type takes in a data package.
std::size_t wireSize(VarType type);

// A value held as its raw pattern: UINT32 and INT32 as their 32 bits, BOOL as
// 0 or 1, DOUBLE as its IEEE-754 bits. Equal patterns mean equal values.
using RawValue = uint64_t;

// Parses control-line text for a value of `type`: UINT32 as decimal
// 0..4294967295, BOOL as 0, 1, true or false, INT32 as signed decimal,
// DOUBLE as any number strtod reads in full. Returns false on bad text.
bool parseValue(VarType type, const std::string& text, RawValue& out);

// Appends the big-endian wire encoding of `value`.
void encodeValue(VarType type, RawValue value, std::vector<uint8_t>& out);

// Reads wireSize(type) bytes at `bytes`; any non-zero BOOL byte reads as 1.
RawValue decodeValue(VarType type, const uint8_t* bytes);

// Text for printing: UINT32 and INT32 in decimal, BOOL as 0/1, DOUBLE with
// %.17g.
std::string formatValue(VarType type, RawValue value);

// Text from a control line with its escapes resolved: \\ \n \t \r, \s for a
// space and \xNN for any byte. False on a malformed escape.
bool unescapeText(const std::string& text, std::string& out);

}  // namespace ravix_sim

}  // namespace fieldbus
