// Fuzz target for the XML-RPC request path: a raw body through the reader,
// the dispatch to the real methods on a real register image, and the writer.
// Every answer must be a response that our own reader reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "service/ExternIORpc.h"
#include "stats/TraceRing.h"
#include "wire/XmlRpcReader.h"

namespace fieldbus {

namespace {

// The register image, the robot link, the trace and the service, made anew
// for each input so that a finding reproduces from its input alone.
struct Fixture {
  Fixture() : link(1), trace(8), rpc(&image, &link, "127.0.0.1", 0) {
    // A few packages, so that "getTrace" has values to answer.
    ExternIODataEx out, in;
    for (int n = 1; n <= 10; ++n) {
      out.int_registers[3] = n;
      out.double_registers[0] = n / 3.0;
      out.bit_registers[5] = static_cast<uint8_t>(n % 2);
      trace.record(n, out, in);
    }
    rpc.setTraceRing(&trace);
    // Port 0: an ephemeral port, bound but never served; init() builds the
    // method table.
    if (!rpc.init()) std::abort();
  }
  // Never connected: the robot link's queries answer from its initial state.
  ExternIORavix link;
  ExternIORunTime image;
  TraceRing trace;
  ExternIORpc rpc;
};

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  Fixture fixture;
  const std::string answer = fixture.rpc.answer(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    xmlrpc_wire::readResponse(answer);
  } catch (const xmlrpc_wire::ReadError& e) {
    std::fprintf(stderr, "unreadable answer (%s):\n%s\n", e.what(), answer.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
