// The adapter's parsers from raw bytes to answers, without sockets. The first
// byte picks the image's state (ranges set or not, a register held by another
// owner); the rest is a list of records, each a channel byte, a 16-bit
// little-endian length and that many bytes: channel 0 is more of the TCP
// byte stream (cut into messages as the server does), 1 a datagram to the
// encapsulation port, 2 a datagram to the I/O port, 3 lets the clock run for
// `length` milliseconds, expires explicit writes' holds and produces a T->O
// packet for every connection. Bits 2 and 3 of the channel byte pick which of
// four client addresses sends it (so that connections of several originators,
// foreign Forward_Closes and the per-originator cap are reached). Session
// handles and connection ids are random, so with bit 2 of the first byte
// every TCP message carries the session's handle and with bit 3 every I/O
// datagram the id of the connection opened last. With bit 4 a writers'
// allow-list is in force (two of the four addresses are on it). Every answer
// must be a whole message whose length field is right.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "enip/Adapter.h"
#include "enip/EnipCodec.h"
#include "image/ExternIORunTime.h"
#include "stats/EnipStats.h"

namespace fieldbus {

namespace {

void checkMessages(const std::vector<uint8_t>& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < enip::kHeaderSize) abort();
    const std::size_t length = enip::get16(&out[at + 2]);
    at += enip::kHeaderSize + length;
  }
  if (at != out.size()) abort();
}

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  ++data;
  --size;

  ExternIORunTime image;
  if (setup & 1) image.setRobotConfig(RegisterRanges{0, 127, 0, 47, 0, 47});
  if (setup & 2) image.occupyInput("plc", ExternIORunTime::Double, 41);
  EnipStats stats;
  enip::Adapter adapter(image, stats, enip::defaultIdentity(1), [] {
    return enip::LinkStatus{true, 1, 2, 3};
  });
  std::vector<uint32_t> ids;
  adapter.on_open = [&ids](uint32_t id) { ids.push_back(id); };
  std::vector<uint32_t> closed;
  adapter.on_close = [&closed](uint32_t id) { closed.push_back(id); };
  if (setup & 16) {
    adapter.is_writer = [](uint32_t peer) { return (peer & 1) == 0; };
    adapter.may_write = [](uint32_t peer, const char*) { return (peer & 1) == 0; };
  }
  enip::Adapter::Session session;
  session.peer = 0x7F000002;
  auto now = enip::Adapter::Clock::time_point{} + std::chrono::hours(1);

  std::vector<uint8_t> stream;
  std::vector<uint8_t> out;
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t channel = data[at] % 4;
    session.peer = 0x7F000002u + ((data[at] >> 2) & 3u);
    const size_t length = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    const uint8_t* bytes = data + at;
    at += n;
    out.clear();
    switch (channel) {
      case 0: {
        stream.insert(stream.end(), bytes, bytes + n);
        while (stream.size() >= enip::kHeaderSize) {
          enip::EncapHeader header;
          if (!enip::parseHeader(stream.data(), stream.size(), &header)) abort();
          if (header.length > enip::kMaxEncapData) return 0;  // the connection closes
          const size_t whole = enip::kHeaderSize + header.length;
          if (stream.size() < whole) break;
          if ((setup & 4) && session.handle != 0) header.session = session.handle;
          const auto outcome =
              adapter.handleTcp(header, stream.data() + enip::kHeaderSize, header.length, session, now, out);
          checkMessages(out);
          if ((outcome == enip::Adapter::Outcome::kReply) == out.empty()) abort();
          if (outcome == enip::Adapter::Outcome::kClose) return 0;
          stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(whole));
          out.clear();
        }
        break;
      }
      case 1:
        if (adapter.handleUdp(bytes, n, 0x7F000001, 44818, out, session.peer, now)) checkMessages(out);
        break;
      case 2: {
        std::vector<uint8_t> packet(bytes, bytes + n);
        if ((setup & 8) && !ids.empty() && n >= 10) std::memcpy(&packet[6], &ids.back(), 4);
        adapter.consumeIo(packet.data(), packet.size(), session.peer, now);
        break;
      }
      case 3:
        now += std::chrono::milliseconds(n);
        adapter.expireHolds(now);
        for (auto it = ids.begin(); it != ids.end();) {
          enip::Adapter::Produced to;
          out.clear();
          const auto produced = adapter.produce(*it, now, out, &to);
          if (produced == enip::Adapter::Produce::kSend) {
            enip::IoPacket packet;
            if (!enip::parseIoPacket(out.data(), out.size(), &packet)) abort();
            ++it;
          } else {
            it = ids.erase(it);
          }
        }
        break;
    }
  }
  if (stats.snapshot().connections_open != adapter.openConnections()) abort();
  // Every connection that ended was reported, once.
  const EnipStats::Snapshot counts = stats.snapshot();
  if (closed.size() !=
      counts.connections_closed + counts.connections_timed_out + counts.connections_evicted) {
    abort();
  }
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
