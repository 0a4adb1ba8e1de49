// Fuzz target for the HTTP side of the service without sockets: the raw bytes
// of one connection (any number of requests, delivered in pieces whose sizes
// the input's first byte chooses, and with the room for answers it chooses)
// through request reading, the rules, the routes and the real methods on a
// real register image. Every answer must be
// a whole HTTP/1.1 response, and there can be no more answers than requests
// begun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "service/ExternIORpc.h"
#include "service/HttpExchange.h"

namespace fieldbus {

namespace {

// The register image, the robot link, the service and the routes, made anew
// for each input so that a finding reproduces from its input alone.
struct Fixture {
  Fixture()
      : link(1),
        rpc(&image, &link, "127.0.0.1", 0),
        router([this](std::string_view body, bool writes_allowed, std::size_t max_bytes) {
          return rpc.answer(body, writes_allowed, max_bytes);
        }) {
    if (!rpc.init()) std::abort();
    router.addGetRoute("/metrics", "text/plain; version=0.0.4", [] { return std::string("up 1\n"); });
  }
  // Never connected: the robot link's queries answer from its initial state.
  ExternIORavix link;
  ExternIORunTime image;
  ExternIORpc rpc;
  http_exchange::Router router;
};

// Counts the answers in `out` and checks that each is whole.
std::size_t countAnswers(std::string_view out) {
  std::size_t count = 0;
  while (!out.empty()) {
    // An interim answer to Expect: 100-continue, before the final one.
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (out.substr(0, kContinue.size()) == kContinue) {
      out.remove_prefix(kContinue.size());
      continue;
    }
    if (out.substr(0, 9) != "HTTP/1.1 ") std::abort();
    const std::size_t head_end = out.find("\r\n\r\n");
    if (head_end == std::string_view::npos) std::abort();
    const std::string_view head = out.substr(0, head_end);
    if (head.find("\r\nX-Content-Type-Options: nosniff\r\n") == std::string_view::npos) std::abort();
    const std::size_t field = head.find("\r\nContent-Length: ");
    if (field == std::string_view::npos) std::abort();
    const std::size_t length = std::strtoul(std::string(head.substr(field + 18, 12)).c_str(), nullptr, 10);
    std::size_t next = head_end + 4 + length;
    // An answer to HEAD carries the length of the body it leaves out: take
    // the shorter reading when the longer one does not land on an answer.
    if (next > out.size() || (next < out.size() && out.substr(next, 9) != "HTTP/1.1 ")) next = head_end + 4;
    out.remove_prefix(next);
    ++count;
  }
  return count;
}

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 37;
  // Bit 6 leaves the answers little room, as a spent memory budget does: a
  // write then runs only when its answer fits.
  const std::size_t room = (data[0] & 0x40) != 0 ? 1500 : SIZE_MAX;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;
  Fixture fixture;
  http_exchange::Connection connection(fixture.router);
  std::string out;
  std::size_t answers = 0;
  auto drain = [&] {
    for (;;) {
      out.clear();
      connection.process(&out, room);
      if (out.empty()) return;
      answers += countAnswers(out);
    }
  };
  while (left > 0 && !connection.closing()) {
    const std::size_t n = left < piece ? left : piece;
    connection.receive(bytes, n);
    bytes += n;
    left -= n;
    drain();
  }
  out.clear();
  if (data[0] & 0x80) {
    connection.expire(&out);
  } else {
    connection.receiveEnd(&out, room);
  }
  answers += countAnswers(out);
  if (answers > connection.requestsBegun() + 1) std::abort();
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
