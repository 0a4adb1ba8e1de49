#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <xmlrpc-c/base.hpp>

namespace fieldbus {

// Reads XML-RPC bodies (calls and responses) into xmlrpc-c values, with
// handlers that keep an explicit stack: nothing recurses on the depth of the
// input, no document type declaration is accepted, and every malformed body
// ends in ReadError, never in a crash. No sockets; any thread (every thread
// keeps its own parser).
//
// Two readers feed the same handlers. A plain document, as clients send
// them (an optional XML declaration, elements without attributes, ASCII text
// with the predefined entities and character references, whitespace), is
// read by a small reader of our own, since expat costs more than the rest of
// a call; expat reads every other body, and every body the small reader finds
// anything wrong with, so results, faults and their texts are expat's for
// every document.
//
// xmlrpc-c 1.33's own XML reader and writer are not used anywhere: its reader
// crashes on some malformed scalars (an <i8> that is not a number) and on
// deep nesting (it frees its element tree recursively), and its number
// conversions lose digits of doubles both ways.
namespace xmlrpc_wire {

// Element nesting levels a body may use; a call needs about a dozen even
// inside "system.multicall". Deeper bodies are refused before any value is
// built.
constexpr int kMaxDepth = 32;
// Largest call and largest response read; larger ones are refused unread.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Values a call may hold; the largest real call (a 64-call multicall) holds
// under 600. More are refused before they are built.
constexpr std::size_t kMaxValues = 4096;
constexpr std::size_t kMaxResponseBytes = 64 * 1024 * 1024;

// Fault codes with which a body that cannot be read is answered: those of
// <xmlrpc-c/base.h>.
constexpr int kParseErrorCode = -503;     // not well-formed XML, not XML-RPC, bad scalar
constexpr int kRefusedCode = -507;        // document type declaration
constexpr int kLimitExceededCode = -509;  // deeper than kMaxDepth, larger than kMaxBodyBytes, > kMaxValues

// Raised for a body that cannot be read; code() is the XML-RPC fault code to
// answer with and what() says what was wrong (and where, for XML errors).
class ReadError : public std::runtime_error {
 public:
  ReadError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct MethodCall {
  std::string method;
  xmlrpc_c::paramList params;
};

// Reads a <methodCall>: the method name (not empty) and its parameters.
// Scalars are read strictly: <i4>/<int> (32 bits), <i8>, <boolean> (0 or 1),
// <double> (see parseDouble), <string> and untyped text, <dateTime.iso8601>,
// <base64> and <nil/>; also <array> and <struct>. Strings keep every
// character, carriage returns included, except those xmlrpc-c values cannot
// hold (beyond U+FFFF), which are refused. Surrounding whitespace is
// allowed in numbers, booleans, dates and base64, never inside them.
// Throws ReadError.
MethodCall readCall(std::string_view body);

struct MethodResponse {
  bool is_fault = false;
  xmlrpc_c::value value;  // the answer, when !is_fault
  int fault_code = 0;
  std::string fault_string;
};

// Reads a <methodResponse>: one parameter, or a fault whose value is a struct
// with an int "faultCode" and a string "faultString". Throws ReadError.
MethodResponse readResponse(std::string_view body);

// Which reader reads a body: kAny as readCall and readResponse do (the plain
// reader, expat for whatever it leaves); kPlain the plain reader alone, which
// gives std::nullopt for any body it leaves to expat; kExpat expat alone. For
// the tests that hold the two readers against each other.
enum class ReadPath { kAny, kPlain, kExpat };
std::optional<MethodCall> readCall(std::string_view body, ReadPath path);
std::optional<MethodResponse> readResponse(std::string_view body, ReadPath path);

// Reads a decimal number, correctly rounded to the nearest double: an
// optional sign, digits with at most one decimal point (at least one digit),
// and an optional exponent (e or E, optional sign, digits), as "0.1", "-5",
// ".5", "1e-05" and "1E+16". A value too small for a subnormal reads as zero
// of its sign. False, with *value untouched, for anything else: other text,
// a value too large for a double, "inf" and "nan".
bool parseDouble(std::string_view text, double* value);

}  // namespace xmlrpc_wire

}  // namespace fieldbus
