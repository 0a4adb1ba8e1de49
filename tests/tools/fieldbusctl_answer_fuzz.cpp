// fieldbusctl's reading of an answer from the network: the HTTP answer parser
// (Beast's, with fieldbusctl's caps) fed in pieces, then the XML-RPC answer
// read as each method's shape. The first input byte sets the piece size; the
// rest is the stream.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/fieldbusctl/DaemonClient.h"
#include "tools/fieldbusctl/HttpAnswer.h"
#include "tools/fieldbusctl/Model.h"
#include "tools/fieldbusctl/Output.h"
#include "tools/fieldbusctl/Record.h"
#include "wire/XmlRpcReader.h"

namespace fieldbus {

namespace {

// Feeds `stream` to the parser `piece` bytes at a time, as reads from a
// socket would bring it, then the end of the stream. True when a whole
// answer was read.
bool readAnswer(std::string_view stream, std::size_t piece, fieldbusctl::AnswerParser& parser) {
  std::string pending;  // bytes the parser has not taken yet
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (stream.empty()) {
      parser.put_eof(ec);
      return !ec && parser.is_done();
    }
    // fieldbusctl's reader holds no more unparsed bytes than this: the
    // answer fails there.
    const std::size_t room = fieldbusctl::kMaxAnswerPendingBytes - pending.size();
    if (room == 0) return false;
    const std::size_t take = std::min({piece, room, stream.size()});
    pending.append(stream.substr(0, take));
    stream.remove_prefix(take);
    // The parser takes the head whole, then the body in parts.
    while (!parser.is_done() && !pending.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      if (used > pending.size()) __builtin_trap();
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) return false;
      if (used == 0) break;  // no progress: wait for more bytes
    }
  }
  return true;
}

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  fieldbusctl::AnswerParser parser;
  fieldbusctl::capAnswer(parser);
  if (!readAnswer(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece, parser))
    return 0;
  const std::string& body = parser.get().body();
  if (body.size() > fieldbusctl::kMaxAnswerBodyBytes) __builtin_trap();
  try {
    const xmlrpc_wire::MethodResponse response = xmlrpc_wire::readResponse(body);
    if (response.is_fault) return 0;
    // Each reader either accepts the value or says what is wrong with it.
    try {
      fieldbusctl::toBridgeStatus(response.value);
      // status --json walks whatever the answer holds, however deeply nested.
      fieldbusctl::statusJson(response.value);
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

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
