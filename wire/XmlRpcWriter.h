#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <xmlrpc-c/base.hpp>

namespace fieldbus {

// Writes XML-RPC bodies (calls, answers and faults) from xmlrpc-c values. No
// sockets; any thread. Values are walked with an explicit stack, so any depth
// is written without recursion.
//
// Text is escaped as XML requires (&, <, > and carriage return). Strings,
// member names and method names must be UTF-8 of characters XML can carry
// (no control characters but tab, line feed and carriage return); anything
// else makes writeCall and writeResponse throw std::invalid_argument, as do a
// double that is not finite and a C pointer value. writeFault never throws for
// its text: bytes XML cannot carry become '?'.
namespace xmlrpc_wire {

// A string value holding `text` byte for byte. xmlrpc-c's own default turns
// CR and CRLF into LF; a name read back must be the name written (an owner
// releases with the name it sees), so every string that carries client text
// is made here: by the reader, by the answers that list owners and by tools.
// Throws what xmlrpc-c throws for bytes that are not UTF-8.
xmlrpc_c::value_string exactString(const std::string& text);

// The <methodCall> for `method` with `params`. Throws std::invalid_argument.
std::string writeCall(const std::string& method, const xmlrpc_c::paramList& params);
// The <methodResponse> carrying `value`. Throws std::invalid_argument.
std::string writeResponse(const xmlrpc_c::value& value);
// Thrown by the writers given a limit once their output passes it.
class TooLarge : public std::length_error {
 public:
  using std::length_error::length_error;
};

// As writeResponse(value), but stops and throws TooLarge as soon as the body
// passes `max_bytes` (it is checked after each scalar, so no more than one
// scalar's text beyond the limit is ever held).
std::string writeResponse(const xmlrpc_c::value& value, std::size_t max_bytes);
// Appends `value` as a <value> element to `out`, as in an answer; throws
// TooLarge as soon as `out` passes `max_bytes`, std::invalid_argument as
// writeResponse does. On a throw `out` holds a cut element: the caller cuts it
// back.
void appendValue(std::string& out, const xmlrpc_c::value& value, std::size_t max_bytes);
// What a <methodResponse> body carrying one value has before and after it:
// for answers assembled piece by piece with appendValue.
extern const char* const kResponseOpening;
extern const char* const kResponseClosing;

// The <methodResponse> carrying the fault `code` with `text`.
std::string writeFault(int code, const std::string& text);

// A finite double in the plain decimal form of XML-RPC (no exponent) with the
// fewest digits that read back to the same double: "0.1", "-0",
// "0.000...0005" (5e-324), "17976931348623157000...0" (309 digits). Throws
// std::invalid_argument for NaN and infinities.
std::string formatDouble(double value);

}  // namespace xmlrpc_wire

}  // namespace fieldbus
