// fieldbusctl's reading of an answer from the network: the HTTP response
// reader fed in pieces, then the XML-RPC answer read as each method's shape.
// The first input byte sets the piece size; the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tools/fieldbusctl/DaemonClient.h"
#include "tools/fieldbusctl/HttpResponse.h"
#include "tools/fieldbusctl/Model.h"
#include "tools/fieldbusctl/Record.h"
#include "wire/XmlRpcReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  fieldbusctl::HttpResponseParser parser;
  while (!stream.empty() && parser.state() == fieldbusctl::HttpResponseParser::State::kNeedMore) {
    std::size_t used = 0;
    const std::string_view part = stream.substr(0, piece);
    parser.feed(part, &used);
    if (used > part.size()) __builtin_trap();
    stream.remove_prefix(part.size());
  }
  parser.finish();
  if (parser.state() != fieldbusctl::HttpResponseParser::State::kDone) return 0;
  if (parser.body().size() > fieldbusctl::HttpResponseParser::kMaxBodyBytes) __builtin_trap();
  try {
    const xmlrpc_wire::MethodResponse response = xmlrpc_wire::readResponse(parser.body());
    if (response.is_fault) return 0;
    // Each reader either accepts the value or says what is wrong with it.
    try {
      fieldbusctl::toBridgeStatus(response.value);
    } catch (const fieldbusctl::AnswerError&) {
    }
    try {
      fieldbusctl::toRegisterImage(response.value);
    } catch (const fieldbusctl::AnswerError&) {
    }
    try {
      fieldbusctl::toHolders(response.value, "answer");
    } catch (const fieldbusctl::AnswerError&) {
    }
    try {
      fieldbusctl::toTraceChunk(response.value, 2);
    } catch (const fieldbusctl::AnswerError&) {
    }
  } catch (const xmlrpc_wire::ReadError&) {
  }
  return 0;
}
