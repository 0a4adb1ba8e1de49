#pragma once

// What a reader makes of a body, as one text, so that the plain reader and
// expat can be compared: the call or response written back out by the writer
// (strings byte for byte, carriage returns kept apart from line feeds), or
// the fault code and text it was refused with. std::nullopt when the path
// leaves the body to expat (ReadPath::kPlain only).
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wire/XmlRpcReader.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace reader_outcome {

inline std::string refused(const xmlrpc_wire::ReadError& e) {
  return "refused " + std::to_string(e.code()) + ": " + e.what();
}

inline std::optional<std::string> ofCall(std::string_view body, xmlrpc_wire::ReadPath path) {
  try {
    const std::optional<xmlrpc_wire::MethodCall> call = xmlrpc_wire::readCall(body, path);
    if (!call) return std::nullopt;
    try {
      return "call " + xmlrpc_wire::writeCall(call->method, call->params);
    } catch (const std::invalid_argument& e) {
      return std::string("call not writable: ") + e.what();
    }
  } catch (const xmlrpc_wire::ReadError& e) {
    return refused(e);
  }
}

inline std::optional<std::string> ofResponse(std::string_view body, xmlrpc_wire::ReadPath path) {
  try {
    const std::optional<xmlrpc_wire::MethodResponse> response = xmlrpc_wire::readResponse(body, path);
    if (!response) return std::nullopt;
    if (response->is_fault) {
      return "fault " + std::to_string(response->fault_code) + ": " + response->fault_string;
    }
    try {
      return "response " + xmlrpc_wire::writeResponse(response->value);
    } catch (const std::invalid_argument& e) {
      return std::string("response not writable: ") + e.what();
    }
  } catch (const xmlrpc_wire::ReadError& e) {
    return refused(e);
  }
}

}  // namespace reader_outcome

}  // namespace fieldbus
