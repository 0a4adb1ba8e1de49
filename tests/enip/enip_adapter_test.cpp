// The adapter without sockets: encapsulation commands, CIP objects and
// statuses, the assemblies' layout over the image, Forward_Open refusals and
// the life of a class 1 connection (data, idle, stale sequences, timeout,
// Forward_Close) with the ownership it takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "enip/Adapter.h"
#include "enip/EnipCodec.h"
#include "enip_messages.h"
#include "image/ExternIORunTime.h"
#include "stats/EnipStats.h"

namespace fieldbus {

namespace {

using namespace enip_test;
using Clock = enip::Adapter::Clock;

// Both peers are loopback addresses held as host-order integers. They differ only in the last
// byte, so tests can switch originators without registering a different host.
constexpr uint32_t kPeer = 0x7F000002;   // 127.0.0.2
constexpr uint32_t kOther = 0x7F000003;  // 127.0.0.3

// Scans the image's occupy list for one register of one kind and answers its owner. The empty
// string means nobody holds it, which is how tests assert that a register was released.
std::string ownerOf(ExternIORunTime& image, ExternIORunTime::IOType kind, int index) {
  for (const auto& o : image.getOccupyRelationship()) {
    if (o.type == kind && o.index == index) return o.owner;
  }
  return "";
}

class AdapterTest : public ::testing::Test {
 protected:
  // `image` and `stats` are declared before `adapter`, so they are constructed first and destroyed
  // last. The adapter is built over them.
  AdapterTest() : adapter(image, stats, enip::defaultIdentity(0xC0FFEE01)) {
    adapter.on_open = [this](uint32_t id) { opened.push_back(id); };
    adapter.on_close = [this](uint32_t id) { closed.push_back(id); };
    // Only the kind and the text are kept. The two trailing arguments are dropped, so assertions
    // compare exact messages and ignore where they were raised.
    adapter.warn = [this](enip::Warning kind, const std::string& message, const char*, int) {
      warnings.emplace_back(kind, message);
    };
    session.peer = kPeer;
    session.local = 0x7F000001;
    session.local_port = 44818;
  }

  // The ranges are bits 8..23, integers 2..9 and doubles 1..4, in the order first and last for
  // each kind. Many assertions below (bit 8, integer 3, double 2) pick registers inside or just
  // outside these bounds.
  void configure() { ASSERT_TRUE(image.setRobotConfig(RegisterRanges{8, 23, 2, 9, 1, 4})); }

  // Sends one whole message; answers the reply bytes.
  Bytes tcp(const Bytes& message, enip::Adapter::Outcome expect = enip::Adapter::Outcome::kReply) {
    // The first 24 bytes are the encapsulation header; the body handed to handleTcp starts after
    // them.
    enip::EncapHeader h;
    EXPECT_TRUE(enip::parseHeader(message.data(), message.size(), &h));
    Bytes out;
    EXPECT_EQ(adapter.handleTcp(h, message.data() + 24, message.size() - 24, session, now, out), expect);
    // Every reply must carry, in its length field at offset 2, exactly the bytes that follow the
    // 24-byte header. An empty `out` means no reply, as for kNoReply.
    if (!out.empty()) {
      EXPECT_EQ(rd16(out, 2), out.size() - 24) << "length field";
    }
    return out;
  }
  // The handle sits at offset 4 of the RegisterSession reply. `cip` relies on handleTcp also
  // storing it into `session.handle`, since it ignores this return value.
  uint32_t registered() {
    const Bytes r = tcp(registerSession());
    return rd32(r, 4);
  }
  // A message router request over SendRRData; answers the router reply.
  Bytes cip(const Bytes& request, uint16_t to_port = 0) {
    // Registers lazily. Tests reset `session.handle` to 0 after changing `session.peer`, so the
    // next request opens a fresh session for the new address.
    if (session.handle == 0) registered();
    const Bytes r = tcp(sendRR(session.handle, request, to_port));
    EXPECT_EQ(rd32(r, 8), 0u) << "encapsulation status";
    // Strips the encapsulation and item framing at kReplyAt. What remains is the router reply:
    // reply service at 0, general status at 2, extended status size in words at 3, then data from
    // 4.
    return Bytes(r.begin() + kReplyAt, r.end());
  }
  // Opens a connection; answers its O->T id, or 0 with the extended status.
  uint32_t open(const OpenParams& asked, uint16_t* extended = nullptr) {
    const Bytes r = cip(forwardOpen(asked));
    // A refused Forward_Open must answer general status 0x01 with exactly one word of extended
    // status. That word is handed back through `extended`.
    if (r.at(2) != 0) {
      EXPECT_EQ(r.at(2), 0x01);
      EXPECT_EQ(r.at(3), 1);
      if (extended) *extended = rd16(r, 4);
      return 0;
    }
    // On success the originator-to-target connection id is the first four bytes of the reply data.
    return rd32(r, 4);
  }

  ExternIORunTime image;
  EnipStats stats;
  enip::Adapter adapter;
  enip::Adapter::Session session;
  // Time is fixed at construction and only moves when a test changes `now` or passes a later
  // point. Timeouts and holds are therefore checked without waiting.
  Clock::time_point now = Clock::now();
  std::vector<uint32_t> opened;
  std::vector<uint32_t> closed;
  std::vector<std::pair<enip::Warning, std::string>> warnings;
};

TEST_F(AdapterTest, EncapsulationCommandsAnswerOrRefuseAsTheProtocolSays) {
  // ListIdentity: one identity item with vendor, device type, serial and name.
  const Bytes id = tcp(encap(0x63, 0, {}));
  // Offset 24 is the item count and 26 the item type. The socket address starts at 32, so family 2
  // occupies bytes 32..33 big-endian and its low byte is 33.
  ASSERT_EQ(rd16(id, 24), 1);
  EXPECT_EQ(rd16(id, 26), 0x0C);
  EXPECT_EQ(id.at(33), 0x02) << "AF_INET, big-endian";
  EXPECT_EQ((id.at(34) << 8) | id.at(35), 44818);
  EXPECT_EQ(id.at(36), 127);
  EXPECT_EQ(rd16(id, 48), 0xFFFF);
  EXPECT_EQ(rd16(id, 50), 0x0C);
  // The serial is the value handed to defaultIdentity in the fixture's constructor.
  EXPECT_EQ(rd32(id, 58), 0xC0FFEE01u);
  // The name is length-prefixed at 62 and followed by one state byte. With the 15-byte name: 63 +
  // 15 + 1 = 79 bytes in all.
  ASSERT_EQ(id.size(), 63u + id.at(62) + 1);
  const std::string name(id.begin() + 63, id.begin() + 63 + id.at(62));
  EXPECT_EQ(name, "fieldbus_daemon");
  EXPECT_EQ(id.back(), 0x03);
  // The expected context bytes are 0xA0..0xA7, the sender context of the request. Any reply must
  // copy it back unchanged.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(id.at(12 + i), 0xA0 + i) << "sender context echoed";

  const Bytes services = tcp(encap(0x04, 0, {}));
  // ListServices answers one item of type 0x0100. Its capability flags at 32 hold 0x0120.
  EXPECT_EQ(rd16(services, 26), 0x0100);
  EXPECT_EQ(rd16(services, 32), 0x0120) << "CIP over TCP and class 1 over UDP";
  EXPECT_EQ(rd16(tcp(encap(0x64, 0, {})), 24), 0) << "no interfaces";

  struct Case {
    const char* what;
    Bytes message;
    uint32_t status;
  };
  const Case cases[] = {
      {"SendRRData before RegisterSession", sendRR(0, cipRequest(0x01, 1, 1)), 0x64},
      {"RegisterSession with version 2", encap(0x65, 0, {2, 0, 0, 0}), 0x69},
      {"RegisterSession too short", encap(0x65, 0, {1, 0}), 0x65},
      {"an unknown command", encap(0x1234, 0, {}), 0x01},
  };
  // The encapsulation status of each refusal is read at offset 8 of the reply header.
  for (const Case& c : cases) EXPECT_EQ(rd32(tcp(c.message), 8), c.status) << c.what;

  const uint32_t handle = registered();
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(rd32(tcp(registerSession()), 8), 0x01u) << "a second session on one connection";
  // A handle one past the registered one belongs to no session of this connection. It must be
  // refused like an unregistered one.
  EXPECT_EQ(rd32(tcp(sendRR(handle + 1, cipRequest(0x01, 1, 1))), 8), 0x64u) << "another session's handle";
  // SendRRData whose items are not a null address and unconnected data.
  Bytes bad;
  le32(bad, 0);
  le16(bad, 0);
  le16(bad, 1);
  le16(bad, 0x00B2);
  le16(bad, 0);
  EXPECT_EQ(rd32(tcp(encap(0x6F, handle, bad)), 8), 0x03u);
  // NOP gets no reply. SendUnitData with no connected session gets none either, but it is counted
  // as a dropped packet.
  tcp(encap(0x00, handle, {}), enip::Adapter::Outcome::kNoReply);
  tcp(encap(0x70, handle, {}), enip::Adapter::Outcome::kNoReply);
  EXPECT_EQ(stats.snapshot().packets_dropped, 1u) << "SendUnitData without a connection is counted";
  // UnRegisterSession asks the caller to close the TCP connection rather than reply.
  tcp(encap(0x66, handle, {}), enip::Adapter::Outcome::kClose);
}

TEST_F(AdapterTest, ListIdentityOverUdpAndNothingElse) {
  Bytes out;
  const Bytes list = encap(0x63, 0, {});
  // Only ListIdentity is answered over UDP, and the answer carries the same command code.
  EXPECT_TRUE(adapter.handleUdp(list.data(), list.size(), 0x0A000001, 44818, out));
  EXPECT_EQ(rd16(out, 0), 0x63);
  out.clear();
  const Bytes reg = registerSession();
  // A UDP datagram must be exactly one header plus the length it declares. One byte short or one
  // byte over is silently dropped, and `out` stays empty.
  EXPECT_FALSE(adapter.handleUdp(reg.data(), reg.size(), 0, 44818, out));
  EXPECT_FALSE(adapter.handleUdp(list.data(), list.size() - 1, 0, 44818, out)) << "short";
  Bytes longer = list;
  longer.push_back(0);
  EXPECT_FALSE(adapter.handleUdp(longer.data(), longer.size(), 0, 44818, out)) << "length field disagrees";
  EXPECT_TRUE(out.empty());
}

TEST_F(AdapterTest, CipRequestsGetTheirGeneralStatus) {
  configure();
  struct Case {
    const char* what;
    Bytes request;
    uint8_t status;
    std::size_t data_size;
  };
  Bytes sixteen_bit_instance = cipRequest(0x0E, 4, 100, 3);
  // Sizes follow the assemblies' layout. 100 and 150 are 16 bytes of 128 bits plus 48 integers of
  // 4 bytes, which is 208. 101 and 151 are 48 doubles of 8 bytes, which is 384. 102 is 28 bytes.
  // The configuration assembly is six 32-bit bounds, which is 24. The full identity is 30 bytes,
  // ending in the 15-byte name.
  const Case cases[] = {
      {"identity, all attributes", cipRequest(0x01, 1, 1), 0x00, 2 + 2 + 2 + 2 + 2 + 4 + 1 + 15},
      {"identity product name", cipRequest(0x0E, 1, 1, 7), 0x00, 16},
      {"identity class revision", cipRequest(0x0E, 1, 0, 1), 0x00, 2},
      {"identity attribute 8", cipRequest(0x0E, 1, 1, 8), 0x14, 0},
      {"identity instance 2", cipRequest(0x0E, 1, 2, 1), 0x05, 0},
      {"identity set", cipRequest(0x10, 1, 1, 1, {1, 0}), 0x08, 0},
      {"identity get with data", cipRequest(0x01, 1, 1, -1, {0}), 0x15, 0},
      {"message router object list", cipRequest(0x0E, 2, 1, 1), 0x00, 10},
      {"unknown class", cipRequest(0x0E, 0x66, 1, 1), 0x05, 0},
      {"assembly 100 data", cipRequest(0x0E, 4, 100, 3), 0x00, 208},
      {"assembly 101 data", cipRequest(0x0E, 4, 101, 3), 0x00, 384},
      {"assembly 102 data", cipRequest(0x0E, 4, 102, 3), 0x00, 28},
      {"assembly 150 data", cipRequest(0x0E, 4, 150, 3), 0x00, 208},
      {"assembly 151 size", cipRequest(0x0E, 4, 151, 4), 0x00, 2},
      {"configuration assembly", cipRequest(0x0E, 4, 1, 3), 0x00, 24},
      {"assembly 300", cipRequest(0x0E, 4, 300, 3), 0x05, 0},
      {"assembly attribute 5", cipRequest(0x0E, 4, 100, 5), 0x14, 0},
      {"assembly unknown service", cipRequest(0x4B, 4, 100, 3), 0x08, 0},
      {"set an input assembly", cipRequest(0x10, 4, 100, 3, Bytes(208)), 0x0E, 0},
      {"set 150 short", cipRequest(0x10, 4, 150, 3, Bytes(207)), 0x13, 0},
      {"set 150 long", cipRequest(0x10, 4, 150, 3, Bytes(209)), 0x15, 0},
      {"set 151 whole", cipRequest(0x10, 4, 151, 3, Bytes(384)), 0x00, 0},
      {"set configuration without data", cipRequest(0x10, 4, 1, 3), 0x00, 0},
      {"set configuration short", cipRequest(0x10, 4, 1, 3, {1}), 0x13, 0},
      {"connection manager unknown service", cipRequest(0x01, 6, 1), 0x08, 0},
      {"path past the end", {0x0E, 3, 0x20, 0x04}, 0x13, 0},
      {"a 32-bit class segment", {0x0E, 3, 0x22, 0x00, 0x04, 0, 0, 0}, 0x04, 0},
      {"no instance", {0x0E, 1, 0x20, 0x04}, 0x05, 0},
      {"an empty request", {}, 0x13, 0},
  };
  // Each reply echoes the request's service with 0x80 set; an empty request echoes a bare 0x80.
  // Data length is checked only for successes.
  for (const Case& c : cases) {
    const Bytes r = cip(c.request);
    ASSERT_GE(r.size(), 4u) << c.what;
    EXPECT_EQ(r.at(0), (c.request.empty() ? 0 : c.request[0]) | 0x80) << c.what;
    EXPECT_EQ(r.at(2), c.status) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(r.size() - 4, c.data_size) << c.what;
    }
  }
  // The same request routed through Unconnected_Send, with a backplane route.
  Bytes inner = cipRequest(0x0E, 4, 102, 4);
  // Unconnected_Send (0x52) to the connection manager, class 6 instance 1. After the path come two
  // timing bytes and the embedded request's length.
  Bytes send = {0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
  le16(send, static_cast<uint16_t>(inner.size()));
  send.insert(send.end(), inner.begin(), inner.end());
  // The embedded request is padded to an even length before the route path. The route path is one
  // word long, a reserved byte, and port segment 1 with link 0.
  if (inner.size() % 2) send.push_back(0);
  send.insert(send.end(), {1, 0, 0x01, 0x00});
  const Bytes routed = cip(send);
  // The routed answer is the inner Get_Attribute_Single reply (0x0E | 0x80). It carries assembly
  // 102's size attribute, 28.
  EXPECT_EQ(routed.at(0), 0x8E);
  EXPECT_EQ(routed.at(2), 0);
  EXPECT_EQ(rd16(routed, 4), 28);
}

TEST_F(AdapterTest, AssembliesCarryTheImageLittleEndianAndDoublesBitExact) {
  configure();
  ExternIODataEx out{};
  // Bits 0, 9 and 127 land in byte 0 bit 0, byte 1 bit 1, and byte 15 bit 7. This yields the 0x01,
  // 0x02 and 0x80 checked below.
  out.bit_registers[0] = 1;
  out.bit_registers[9] = 1;
  out.bit_registers[127] = 1;
  // Integers start at offset 16, each 4 bytes little-endian. -2 reads as 0xFFFFFFFE, and integer
  // 47 sits at 16 + 188.
  out.int_registers[0] = -2;
  out.int_registers[47] = 0x12345678;
  const double specials[] = {-0.0, std::numeric_limits<double>::denorm_min(), 1.0 / 3.0,
                             std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 4; ++i) out.double_registers[static_cast<std::size_t>(i)] = specials[i];
  // The NaN is copied in by memcpy so its payload bits survive. The assembly must then pass the
  // low word 0x00000ABC first and the high word 0x7FF80000 second.
  uint64_t nan_bits = 0x7FF8000000000ABCull;  // a NaN with a payload
  std::memcpy(&out.double_registers[47], &nan_bits, 8);
  image.setFieldbusInputData(&out);

  const Bytes a100 = cip(cipRequest(0x0E, 4, 100, 3));
  EXPECT_EQ(a100.at(4 + 0), 0x01);
  EXPECT_EQ(a100.at(4 + 1), 0x02);
  EXPECT_EQ(a100.at(4 + 15), 0x80);
  EXPECT_EQ(rd32(a100, 4 + 16), 0xFFFFFFFEu);
  EXPECT_EQ(rd32(a100, 4 + 16 + 47 * 4), 0x12345678u);
  const Bytes a101 = cip(cipRequest(0x0E, 4, 101, 3));
  for (int i = 0; i < 4; ++i) {
    uint64_t expect = 0;
    std::memcpy(&expect, &specials[i], 8);
    // Each double is read as two little-endian 32-bit halves, low half first. They are compared
    // bit for bit, so -0.0, the denormal and infinity cannot be normalised on the way.
    const uint64_t got = rd32(a101, 4 + 8 * i) | (static_cast<uint64_t>(rd32(a101, 8 + 8 * i)) << 32);
    EXPECT_EQ(got, expect) << i;
  }
  EXPECT_EQ(rd32(a101, 4 + 8 * 47), 0x00000ABCu);
  EXPECT_EQ(rd32(a101, 8 + 8 * 47), 0x7FF80000u);
  const Bytes a102 = cip(cipRequest(0x0E, 4, 102, 3));
  // The first word of assembly 102 is 2 for configured without a link. The ranges follow as 16-bit
  // values from offset 16: 8, 23, 2, 9, 1, 4. So offset 26 holds the last double, 4.
  EXPECT_EQ(rd32(a102, 4), 2u) << "configured, link down";
  EXPECT_EQ(rd16(a102, 4 + 16), 8);
  EXPECT_EQ(rd16(a102, 4 + 26), 4);

  // An explicit write of 150 sets the registers within the ranges only and
  // holds them for "enip".
  Bytes data(208, 0);
  // Only registers inside the configured ranges are written. Byte 0 covers bits 0..7, all below 8,
  // so those are ignored. Byte 1 = 0x05 sets bits 8 and 10 and leaves 9 at zero.
  data[0] = 0xFF;  // bits 0..7, outside the bit range
  data[1] = 0x05;  // bits 8 and 10
  for (int i = 0; i < 48; ++i) {
    const uint32_t v = static_cast<uint32_t>(-1000 - i);
    std::memcpy(&data[16 + 4 * i], &v, 4);
  }
  EXPECT_EQ(cip(cipRequest(0x10, 4, 150, 3, data)).at(2), 0);
  ExternIODataEx in{};
  image.copyInputImage(&in);
  EXPECT_EQ(in.bit_registers[0], 0);
  EXPECT_EQ(in.bit_registers[8], 1);
  EXPECT_EQ(in.bit_registers[9], 0);
  EXPECT_EQ(in.bit_registers[10], 1);
  EXPECT_EQ(in.int_registers[1], 0);
  // Integer i gets -1000 - i. Integers 1 and 10 fall outside 2..9 and stay 0, while 2 and 9 read
  // -1002 and -1009.
  EXPECT_EQ(in.int_registers[2], -1002);
  EXPECT_EQ(in.int_registers[9], -1009);
  EXPECT_EQ(in.int_registers[10], 0);
  EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 5), "enip");

  Bytes doubles(384, 0);
  // Only double 2 is non-zero; the rest of the 384 bytes are zero. The whole write succeeds
  // because doubles 1..4 are free or already held by "enip".
  std::memcpy(&doubles[8 * 2], &nan_bits, 8);
  EXPECT_EQ(cip(cipRequest(0x10, 4, 151, 3, doubles)).at(2), 0);
  image.copyInputImage(&in);
  uint64_t got = 0;
  std::memcpy(&got, &in.double_registers[2], 8);
  EXPECT_EQ(got, nan_bits);

  // Held by another owner: refused, and nothing of the assembly changes.
  image.releaseInput("enip", ExternIORunTime::Double, 4);
  ASSERT_TRUE(image.occupyInput("plc", ExternIORunTime::Double, 4));
  std::memset(doubles.data(), 0x11, doubles.size());
  EXPECT_EQ(cip(cipRequest(0x10, 4, 151, 3, doubles)).at(2), 0x0C);
  image.copyInputImage(&in);
  std::memcpy(&got, &in.double_registers[2], 8);
  EXPECT_EQ(got, nan_bits);
}

TEST_F(AdapterTest, ExplicitWritesBeforeTheRangesAreRefused) {
  // With no ranges set, an explicit write is refused. So is a Forward_Open that carries no
  // configuration data to set them.
  EXPECT_EQ(cip(cipRequest(0x10, 4, 150, 3, Bytes(208))).at(2), 0x10);
  uint16_t extended = 0;
  EXPECT_EQ(open(OpenParams{}, &extended), 0u);
  EXPECT_EQ(extended, 0x0110);
  // `refused` is indexed per extended status. The assertion's message ties slot 5 to 0x0110.
  EXPECT_EQ(stats.snapshot().refused[5], 1u) << "counted under 0x0110";
}

// Packs each bound as a little-endian 32-bit value. A negative bound keeps its two's-complement
// bits.
Bytes bounds(std::initializer_list<int32_t> values) {
  Bytes data;
  for (const int32_t v : values) le32(data, static_cast<uint32_t>(v));
  return data;
}

// Configuration data in a Forward_Open carries the six bounds: unset ranges
// are set by it, equal ones accept it, other ones refuse it; a connection
// refused for any reason sets nothing.
TEST_F(AdapterTest, ConfigurationDataSetsOrMustMatchTheRanges) {
  const Bytes mine = bounds({8, 23, 2, 9, 1, 4});
  auto owner = [&](const Bytes& data) {
    OpenParams s;
    s.config_data = data;
    return s;
  };
  struct Case {
    const char* what;
    OpenParams asked;
    uint16_t extended;
  };
  OpenParams bad_rpi = owner(mine);
  bad_rpi.ot_rpi = 1000;
  // Each case is refused and must leave the ranges unset. The last case carries valid bounds but a
  // bad RPI, so the configuration is applied only once the whole open is accepted.
  const Case unset[] = {
      {"20 bytes", owner(Bytes(mine.begin(), mine.end() - 4)), 0x0126},
      {"28 bytes", owner(bounds({8, 23, 2, 9, 1, 4, 0})), 0x0126},
      {"a bit range to 128", owner(bounds({0, 128, 0, 47, 0, 47})), 0x0118},
      {"first above last", owner(bounds({8, 23, 9, 2, 1, 4})), 0x0118},
      {"a negative bound", owner(bounds({-1, 23, 2, 9, 1, 4})), 0x0118},
      {"no configuration data", OpenParams{}, 0x0110},
      {"valid data, but RPI 1 ms", bad_rpi, 0x0111},
  };
  for (const Case& c : unset) {
    uint16_t extended = 0;
    EXPECT_EQ(open(c.asked, &extended), 0u) << c.what;
    EXPECT_EQ(extended, c.extended) << c.what;
    RegisterRanges ranges;
    EXPECT_FALSE(image.getRanges(&ranges)) << c.what;
  }

  // A client that may not write cannot set them with an input-only connection.
  adapter.may_write = [](uint32_t, const char*) { return false; };
  OpenParams input_only = owner(mine);
  // Consumer 198 is the input-only heartbeat. ot_size 6 is the 2-byte sequence count plus the
  // 4-byte run/idle header with no data. A fresh serial keeps the connection triple distinct from
  // the owner's.
  input_only.consumed = 198;
  input_only.ot_size = 6;
  input_only.serial = 0x4243;
  EXPECT_EQ(cip(forwardOpen(input_only)).at(2), 0x0F);
  adapter.may_write = nullptr;

  ASSERT_NE(open(owner(mine)), 0u) << "unset: set by the connection";
  RegisterRanges ranges;
  ASSERT_TRUE(image.getRanges(&ranges));
  EXPECT_EQ(ranges, (RegisterRanges{8, 23, 2, 9, 1, 4}));
  EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 5), "enip");
  // Bounds equal to those set are accepted, so a second connection may repeat them. Once set,
  // different bounds refuse the open and leave the ranges as they were.
  EXPECT_NE(open(input_only), 0u) << "equal: accepted";
  input_only.serial = 0x4244;
  input_only.config_data = bounds({0, 127, 0, 47, 0, 47});
  uint16_t extended = 0;
  EXPECT_EQ(open(input_only, &extended), 0u) << "different: refused";
  EXPECT_EQ(extended, 0x0118);
  ASSERT_TRUE(image.getRanges(&ranges));
  EXPECT_EQ(ranges, (RegisterRanges{8, 23, 2, 9, 1, 4}));

  const Bytes config = cip(cipRequest(0x0E, 4, 1, 3));
  ASSERT_EQ(config.size(), 4u + 24u);
  EXPECT_EQ(Bytes(config.begin() + 4, config.end()), mine) << "the configuration assembly reads the ranges";
}

// Set_Attribute_Single of the configuration assembly follows the same rule.
TEST_F(AdapterTest, ExplicitConfigurationSetsTheRangesOnce) {
  // While unset, the configuration assembly reads six -1 values, 24 bytes of 0xFF after the 4-byte
  // reply header.
  EXPECT_EQ(cip(cipRequest(0x0E, 4, 1, 3)),
            (Bytes{0x8E, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))
      << "-1 each while unset";
  // The integer bound 48 lies past the 48 integers 0..47, so the whole set is refused with 0x09.
  EXPECT_EQ(cip(cipRequest(0x10, 4, 1, 3, bounds({0, 127, 0, 48, 0, 47}))).at(2), 0x09);
  EXPECT_EQ(cip(cipRequest(0x10, 4, 1, 3, bounds({8, 23, 2, 9, 1, 4}))).at(2), 0x00);
  EXPECT_EQ(cip(cipRequest(0x10, 4, 1, 3, bounds({8, 23, 2, 9, 1, 4}))).at(2), 0x00) << "equal";
  // Once set, only an identical set succeeds. One changed bound answers 0x0C and leaves the ranges
  // alone.
  EXPECT_EQ(cip(cipRequest(0x10, 4, 1, 3, bounds({8, 23, 2, 9, 1, 5}))).at(2), 0x0C) << "different";
  RegisterRanges ranges;
  ASSERT_TRUE(image.getRanges(&ranges));
  EXPECT_EQ(ranges, (RegisterRanges{8, 23, 2, 9, 1, 4}));
}

TEST_F(AdapterTest, ForwardOpenRefusalsTakeNothing) {
  configure();
  // With "plc" holding integer 5, a default open, which owns assembly 150, cannot take all its
  // registers. That is the first case.
  ASSERT_TRUE(image.occupyInput("plc", ExternIORunTime::Integer, 5));
  auto with = [](auto change) {
    OpenParams s;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    OpenParams asked;
    uint16_t extended;
  };
  const Case cases[] = {
      {"a register held by another owner", OpenParams{}, 0x0106},
      {"class 3", with([](OpenParams& s) { s.transport = 0x03; }), 0x0103},
      {"application triggered", with([](OpenParams& s) { s.transport = 0x21; }), 0x0103},
      {"multicast T->O", with([](OpenParams& s) { s.to_type = 1; }), 0x0108},
      {"timeout multiplier 8", with([](OpenParams& s) { s.multiplier = 8; }), 0x0108},
      {"O->T size without the header", with([](OpenParams& s) { s.ot_size = 210; }), 0x0109},
      {"T->O size of another assembly", with([](OpenParams& s) { s.to_size = 386; }), 0x0109},
      {"RPI 1 ms", with([](OpenParams& s) { s.ot_rpi = 1000; }), 0x0111},
      {"RPI above 10 s", with([](OpenParams& s) { s.to_rpi = 10000001; }), 0x0111},
      {"output assembly as producer", with([](OpenParams& s) { s.produced = 150; }), 0x0117},
      {"unknown consumer", with([](OpenParams& s) { s.consumed = 152; }), 0x0117},
      {"configuration instance 2", with([](OpenParams& s) { s.config = 2; }), 0x0117},
      {"listen-only with nobody producing", with([](OpenParams& s) {
         s.consumed = 199;
         s.ot_size = 6;
       }),
       0x0119},
      {"another vendor's key", with([](OpenParams& s) { s.key = {0x34, 4, 0x01, 0x00, 0, 0, 0, 0, 0, 0}; }),
       0x0114},
      {"another device type", with([](OpenParams& s) { s.key = {0x34, 4, 0, 0, 0x2B, 0, 0, 0, 0, 0}; }),
       0x0115},
      {"revision 2", with([](OpenParams& s) { s.key = {0x34, 4, 0, 0, 0, 0, 0, 0, 0x82, 0}; }), 0x0116},
      {"an unknown segment", with([](OpenParams& s) {
         s.key = {0x60, 0};
       }),
       0x0315},
  };
  for (const Case& c : cases) {
    uint16_t extended = 0;
    EXPECT_EQ(open(c.asked, &extended), 0u) << c.what;
    EXPECT_EQ(extended, c.extended) << c.what;
  }
  // No refused case may open, call on_open or take a register. Only plc's single hold remains, and
  // 0x0106 was counted once.
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(adapter.openConnections(), 0u);
  const auto owners = image.getOccupyRelationship();
  ASSERT_EQ(owners.size(), 1u) << "only plc's register is held";
  EXPECT_EQ(stats.snapshot().refused[2], 1u) << "counted under 0x0106";

  // A short Forward_Open, and one with a byte after its path.
  Bytes fo = forwardOpen(OpenParams{});
  // Four bytes cut from the end leave too little data (0x13). One extra byte after the path is too
  // much (0x15).
  EXPECT_EQ(cip(Bytes(fo.begin(), fo.end() - 4)).at(2), 0x13);
  fo.push_back(0);
  EXPECT_EQ(cip(fo).at(2), 0x15);
}

// With a writers' allow-list, a client that may not write is refused what
// would change the image (privilege violation, nothing taken) and may still
// read and open an input-only connection.
TEST_F(AdapterTest, OnlyWritersMayOwnOrWriteAssemblies) {
  configure();
  std::vector<std::string> refused;
  // Only kOther may write. Every denial records the operation name the adapter passes, so the
  // order of refusals can be checked.
  adapter.may_write = [&refused](uint32_t peer, const char* what) {
    if (peer == kOther) return true;
    refused.push_back(what);
    return false;
  };
  const Bytes fo = cip(forwardOpen(OpenParams{}));
  EXPECT_EQ(fo.at(2), 0x0F) << "exclusive owner";
  // A privilege refusal carries no extended status word.
  EXPECT_EQ(fo.at(3), 0) << "no extended status";
  EXPECT_EQ(cip(cipRequest(0x10, 4, 150, 3, Bytes(208))).at(2), 0x0F) << "Set_Attribute_Single";
  EXPECT_EQ(cip(cipRequest(0x0E, 4, 150, 3, Bytes())).at(2), 0x00) << "reading stays open";
  EXPECT_EQ(refused, (std::vector<std::string>{"Forward_Open", "Set_Attribute_Single"}));
  EXPECT_TRUE(image.getOccupyRelationship().empty());
  EXPECT_TRUE(opened.empty());

  OpenParams input_only;
  input_only.consumed = 198;
  input_only.ot_size = 6;
  input_only.serial = 0x4243;
  // Consumer 198 writes nothing, so a non-writer may open it.
  EXPECT_NE(open(input_only), 0u) << "an input-only connection changes nothing";

  session.peer = kOther;
  // Clearing the handle makes `cip` register a new session as kOther before opening.
  session.handle = 0;
  EXPECT_NE(open(OpenParams{}), 0u) << "a writer may own";
  EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 5), "enip");
}

TEST_F(AdapterTest, ConnectionsShareTheAdapterByTheirRules) {
  configure();
  const uint32_t owner = open(OpenParams{});
  ASSERT_NE(owner, 0u);
  uint16_t extended = 0;
  EXPECT_EQ(open(OpenParams{}, &extended), 0u);
  // A repeat of the same serial is refused as a duplicate before ownership is even considered.
  EXPECT_EQ(extended, 0x0100) << "the same connection triple again";
  OpenParams second;
  second.serial = 2;
  EXPECT_EQ(open(second, &extended), 0u);
  EXPECT_EQ(extended, 0x0106) << "a second owner of 150";
  // Doubles, a large Forward_Open, from another originator: its own owner.
  OpenParams doubles;
  doubles.serial = 3;
  doubles.consumed = 151;
  doubles.produced = 101;
  // A large Forward_Open for the doubles: 6 + 384 bytes O->T with the header, and 2 + 384 T->O.
  // Its registers do not overlap assembly 150's, so it owns 151 alongside the first owner.
  doubles.ot_size = 6 + 384;
  doubles.to_size = 2 + 384;
  doubles.large = true;
  EXPECT_NE(open(doubles), 0u);
  // Input-only and listen-only need no ownership; the heartbeat may leave the
  // run/idle header out.
  OpenParams input_only;
  input_only.serial = 4;
  input_only.consumed = 198;
  input_only.produced = 102;
  // An O->T size of 2 is the sequence count alone, a heartbeat without run/idle header. T->O is 2
  // + 28, assembly 102. config -1 asks for no configuration instance.
  input_only.ot_size = 2;
  input_only.to_size = 2 + 28;
  input_only.config = -1;
  EXPECT_NE(open(input_only), 0u);
  OpenParams listen = input_only;
  listen.serial = 5;
  listen.consumed = 199;
  EXPECT_NE(open(listen), 0u);
  EXPECT_EQ(opened.size(), 4u);

  // Out of connections: filled from several originators, each below its cap.
  for (uint16_t serial = 100; adapter.openConnections() < enip::Adapter::kMaxConnections; ++serial) {
    OpenParams more = input_only;
    more.serial = serial;
    session.peer = 0x0A000000u + serial % 5;
    ASSERT_NE(open(more), 0u);
  }
  session.peer = kPeer;
  OpenParams one_more = input_only;
  one_more.serial = 999;
  // Full, and with no allow-list nothing is evicted, so the next open is refused with 0x0113.
  EXPECT_EQ(open(one_more, &extended), 0u);
  EXPECT_EQ(extended, 0x0113);

  // Identity status shows the device owned and configured.
  EXPECT_EQ(rd16(cip(cipRequest(0x0E, 1, 1, 5)), 4), 0x0005);
}

TEST_F(AdapterTest, AConnectionAppliesRunDataOnceAndReleasesOnCloseOrTimeout) {
  configure();
  OpenParams asked;
  // The O->T RPI is 10 ms here, as the reply confirms. Multiplier 1 means x(4 << 1) = x8, so
  // silence past 80 ms ends the connection.
  asked.multiplier = 1;  // x8: 80 ms at 10 ms
  // The request names UDP port 40000, which production must target.
  const Bytes reply = cip(forwardOpen(asked), 40000);
  ASSERT_EQ(reply.at(2), 0);
  const uint32_t id = rd32(reply, 4);
  // The reply echoes the originator's T->O id at 8, and the granted O->T interval at 20 is 10000
  // µs as asked.
  EXPECT_EQ(rd32(reply, 8), asked.to_id);
  EXPECT_EQ(rd32(reply, 20), 10000u) << "O->T interval as asked";
  ASSERT_EQ(opened, std::vector<uint32_t>{id});
  for (int i = 8; i <= 23; ++i) EXPECT_EQ(ownerOf(image, ExternIORunTime::Boolean, i), "enip") << i;
  for (int i = 2; i <= 9; ++i) EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, i), "enip") << i;
  EXPECT_EQ(ownerOf(image, ExternIORunTime::Double, 1), "") << "doubles are not this connection's";
  // The connection's hold keeps others out of its registers.
  EXPECT_FALSE(image.occupyInput("plc", ExternIORunTime::Integer, 3));

  auto send = [&](uint32_t conn, uint32_t seq, uint16_t count, bool run, int32_t value,
                  uint32_t from = kPeer) {
    Bytes data(208, 0);
    // Each packet carries `value` in integer 3, offset 16 + 12 of the 208 data bytes.
    std::memcpy(&data[16 + 4 * 3], &value, 4);
    const Bytes p = ioPacket(conn, seq, count, run, data);
    adapter.consumeIo(p.data(), p.size(), from, now);
  };
  auto int3 = [&] {
    ExternIODataEx in{};
    image.copyInputImage(&in);
    return in.int_registers[3];
  };
  struct Step {
    const char* what;
    uint32_t conn;
    uint32_t seq;
    uint16_t count;
    bool run;
    int32_t value;
    uint32_t from;
    int32_t expect;
  };
  // A packet is applied only when it runs, comes from the opener's address, names a known
  // connection, has a newer sequence number and has a count other than the last one applied. The
  // idle packet with count 3 does not use up that count. Sequence numbers compare modulo 2^32: 7
  // to 0x7FFFFFF0, then to 0xF0000000, then on to 5, are each a step forward of less than 2^31.
  const Step steps[] = {
      {"idle first", id, 1, 1, false, 11, kPeer, 0},
      {"run", id, 2, 1, true, 12, kPeer, 12},
      {"the same count again", id, 3, 1, true, 13, kPeer, 12},
      {"an old sequence number", id, 2, 2, true, 14, kPeer, 12},
      {"from another address", id, 4, 2, true, 15, kOther, 12},
      {"an unknown connection", id + 1, 4, 2, true, 16, kPeer, 12},
      {"run again", id, 5, 2, true, 17, kPeer, 17},
      {"idle", id, 6, 3, false, 18, kPeer, 17},
      {"run after idle with the same count", id, 7, 3, true, 19, kPeer, 19},
      {"a sequence jump under half the space", id, 0x7FFFFFF0u, 4, true, 21, kPeer, 21},
      {"near the top", id, 0xF0000000u, 5, true, 22, kPeer, 22},
      {"wrapped past zero", id, 5, 6, true, 20, kPeer, 20},
  };
  for (const Step& s : steps) {
    send(s.conn, s.seq, s.count, s.run, s.value, s.from);
    EXPECT_EQ(int3(), s.expect) << s.what;
  }
  // 207 data bytes do not match the assembly, so the packet is dropped.
  Bytes wrong_size = ioPacket(id, 6, 9, true, Bytes(207));
  adapter.consumeIo(wrong_size.data(), wrong_size.size(), kPeer, now);
  const EnipStats::Snapshot counts = stats.snapshot();
  // Applied: 12, 17, 19, 21, 22 and 20. Idle: the two idle steps. Stale: the repeated count and
  // the old sequence. Dropped: the foreign address, the unknown id and the wrong size.
  EXPECT_EQ(counts.packets_applied, 6u);
  EXPECT_EQ(counts.packets_idle, 2u);
  EXPECT_EQ(counts.packets_stale, 2u);
  EXPECT_EQ(counts.packets_dropped, 3u);

  // T->O: to the port the request named, the originator's id, rising
  // sequence numbers, the assembly's data.
  ExternIODataEx out{};
  out.int_registers[0] = 77;
  image.setFieldbusInputData(&out);
  Bytes packet;
  enip::Adapter::Produced to;
  // Production goes to the opener's address and the port its request named. It uses the
  // originator's T->O id and the 208 bytes of assembly 100 after a 2-byte sequence count.
  ASSERT_EQ(adapter.produce(id, now, packet, &to), enip::Adapter::Produce::kSend);
  EXPECT_EQ(to.peer, kPeer);
  EXPECT_EQ(to.port, 40000);
  enip::IoPacket parsed;
  ASSERT_TRUE(enip::parseIoPacket(packet.data(), packet.size(), &parsed));
  EXPECT_EQ(parsed.connection_id, asked.to_id);
  EXPECT_EQ(parsed.size, 2u + 208u);
  // Assembly data starts at packet offset 20, so integer 0 is read at 20 + 16.
  EXPECT_EQ(rd32(packet, 20 + 16), 77u);
  packet.clear();
  adapter.produce(id, now, packet, &to);
  ASSERT_TRUE(enip::parseIoPacket(packet.data(), packet.size(), &parsed));
  // Each produce call advances the sequence count; the first packet carried 1.
  EXPECT_EQ(parsed.sequence, 2u);

  // Silent for 80 ms: closed, registers free, the values stay.
  EXPECT_EQ(adapter.produce(id, now + std::chrono::milliseconds(80), packet, &to),
            enip::Adapter::Produce::kSend);
  EXPECT_EQ(adapter.produce(id, now + std::chrono::milliseconds(81), packet, &to),
            enip::Adapter::Produce::kTimedOut);
  EXPECT_EQ(adapter.produce(id, now, packet, &to), enip::Adapter::Produce::kGone);
  EXPECT_EQ(stats.snapshot().connections_timed_out, 1u);
  EXPECT_TRUE(image.getOccupyRelationship().empty());
  // Releasing the registers does not clear them; integer 3 keeps the last applied value, 20.
  EXPECT_EQ(int3(), 20);

  // Forward_Close releases; closing again finds nothing.
  ASSERT_NE(open(OpenParams{}), 0u);
  EXPECT_FALSE(image.getOccupyRelationship().empty());
  // Forward_Close with the default serial matches the connection just opened. The reply service is
  // 0x4E | 0x80.
  const Bytes closed = cip(forwardClose());
  EXPECT_EQ(closed.at(0), 0xCE);
  EXPECT_EQ(closed.at(2), 0);
  EXPECT_TRUE(image.getOccupyRelationship().empty());
  const Bytes again = cip(forwardClose());
  // A second close matches nothing and answers extended status 0x0107.
  EXPECT_EQ(again.at(2), 0x01);
  EXPECT_EQ(rd16(again, 4), 0x0107);
  EXPECT_EQ(stats.snapshot().connections_open, 0u);
}

// An input-only connection of `serial` from `peer`, for filling the slots.
OpenParams inputOnly(uint16_t serial) {
  OpenParams s;
  s.serial = serial;
  s.consumed = 198;
  s.produced = 102;
  // A heartbeat of the 2-byte sequence count only, with no run/idle header. T->O is 2 + 28,
  // assembly 102.
  s.ot_size = 2;
  s.to_size = 2 + 28;
  return s;
}

// When the slots are full, a writer's exclusive owner takes the slot of a
// non-writer's connection (of the address holding the most, the one opened
// last); nothing else does, and one address never holds more than its cap.
TEST_F(AdapterTest, AWritersOwnerTakesANonWritersSlotWhenFull) {
  configure();
  constexpr uint32_t kWriter = 0x0A000064;  // 10.0.0.100
  struct Fill {
    uint32_t peer;
    int count;
  };
  struct Case {
    const char* what;
    bool allow_list;
    std::vector<Fill> fill;  // in this order; 32 in all
    uint32_t opener;
    bool exclusive_owner;
    uint16_t extended;        // 0: opened
    uint32_t evicted_from;    // whose connection gave way; 0 for none
    uint16_t evicted_serial;  // and which
  };
  // Four readers at the per-originator cap of 8 each fill all 32 slots. The last one opened is
  // serial 32 of 0x0A000004.
  const std::vector<Fill> four_readers = {{0x0A000001, 8}, {0x0A000002, 8}, {0x0A000003, 8}, {0x0A000004, 8}};
  // Here 0x0A000001 holds 8, more than any other, so its last connection, serial 8, is the one to
  // go. This holds even though others opened later and kWriter holds 3.
  const std::vector<Fill> one_holds_most = {
      {0x0A000001, 8}, {0x0A000002, 7}, {0x0A000003, 7}, {0x0A000004, 7}, {kWriter, 3}};
  const Case cases[] = {
      {"a writer's owner evicts the last of the peers holding most", true, four_readers, kWriter, true, 0,
       0x0A000004, 32},
      {"holding the most outweighs opened last", true, one_holds_most, kWriter, true, 0, 0x0A000001, 8},
      {"a writer's input-only connection takes no slot", true, four_readers, kWriter, false, 0x0113, 0, 0},
      {"a reader takes no slot", true, one_holds_most, 0x0A000005, false, 0x0113, 0, 0},
      {"without an allow-list nobody is evicted", false, four_readers, kWriter, true, 0x0113, 0, 0},
      {"writers' connections never give way",
       true,
       {{kWriter, 8}, {kWriter + 1, 8}, {kWriter + 2, 8}, {kWriter + 3, 8}},
       kWriter + 4,
       true,
       0x0113,
       0,
       0},
  };
  // Each case gets a fresh image, stats and adapter, so evictions and counts do not carry from one
  // case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExternIORunTime fresh_image;
    ASSERT_TRUE(fresh_image.setRobotConfig(RegisterRanges{8, 23, 2, 9, 1, 4}));
    EnipStats fresh_stats;
    enip::Adapter a(fresh_image, fresh_stats, enip::defaultIdentity(1));
    std::vector<uint32_t> gone;
    a.on_close = [&gone](uint32_t id) { gone.push_back(id); };
    if (c.allow_list) {
      // Writers are the addresses at or above kWriter. The same test decides both who may write
      // and whose connections are protected.
      a.is_writer = [](uint32_t peer) { return peer >= kWriter; };
      a.may_write = [](uint32_t peer, const char*) { return peer >= kWriter; };
    }
    enip::Adapter::Session s;
    // One session serves every peer of a case; only its address changes between requests.
    // Registration happens once.
    auto request = [&](uint32_t peer, const Bytes& message) {
      s.peer = peer;
      if (s.handle == 0) {
        const Bytes reg = registerSession();
        enip::EncapHeader h;
        enip::parseHeader(reg.data(), reg.size(), &h);
        Bytes out;
        a.handleTcp(h, reg.data() + 24, reg.size() - 24, s, now, out);
      }
      const Bytes m = sendRR(s.handle, message);
      enip::EncapHeader h;
      enip::parseHeader(m.data(), m.size(), &h);
      Bytes out;
      a.handleTcp(h, m.data() + 24, m.size() - 24, s, now, out);
      return Bytes(out.begin() + kReplyAt, out.end());
    };
    // Keeps each connection's O->T id, so the id reported by on_close can be matched to the peer
    // and serial that gave way.
    std::map<std::pair<uint32_t, uint16_t>, uint32_t> ids;  // (peer, serial) -> O->T id
    uint16_t serial = 0;
    for (const Fill& f : c.fill) {
      for (int i = 0; i < f.count; ++i) {
        ++serial;
        const Bytes r = request(f.peer, forwardOpen(inputOnly(serial)));
        ASSERT_EQ(r.at(2), 0) << serial;
        ids[{f.peer, serial}] = rd32(r, 4);
      }
    }
    ASSERT_EQ(a.openConnections(), enip::Adapter::kMaxConnections);
    // The default parameters open an exclusive owner of 150. inputOnly(999) asks for a heartbeat
    // that changes nothing.
    OpenParams asked = c.exclusive_owner ? OpenParams{} : inputOnly(999);
    const Bytes r = request(c.opener, forwardOpen(asked));
    if (c.extended == 0) {
      EXPECT_EQ(r.at(2), 0);
      EXPECT_EQ(ownerOf(fresh_image, ExternIORunTime::Integer, 5), "enip");
    } else {
      EXPECT_EQ(r.at(2), 1);
      EXPECT_EQ(rd16(r, 4), c.extended);
    }
    if (c.evicted_from != 0) {
      EXPECT_EQ(gone, (std::vector<uint32_t>{ids.at({c.evicted_from, c.evicted_serial})}));
      EXPECT_EQ(fresh_stats.snapshot().connections_evicted, 1u);
    } else {
      EXPECT_TRUE(gone.empty());
    }
    // After an eviction the open-connection count in the stats must still equal the adapter's own
    // count.
    EXPECT_EQ(fresh_stats.snapshot().connections_open, a.openConnections());
  }

  // One address is held to its cap while slots are free.
  for (uint16_t serial = 1; serial <= enip::Adapter::kMaxConnectionsPerOriginator; ++serial) {
    ASSERT_NE(open(inputOnly(serial)), 0u);
  }
  uint16_t extended = 0;
  EXPECT_EQ(open(inputOnly(100), &extended), 0u);
  EXPECT_EQ(extended, 0x0113);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back().first, enip::Warning::kForwardOpenRefused);
  EXPECT_EQ(
      warnings.back().second,
      "EtherNet/IP Forward_Open from 127.0.0.2 refused with 0x0113: that address holds 8 connections, the "
      "most one originator may");
  session.peer = kOther;
  session.handle = 0;
  EXPECT_NE(open(inputOnly(100)), 0u) << "another address still may";
}

// The timeout is the O->T RPI x multiplier, but at most 10 s or four RPIs.
TEST_F(AdapterTest, TheConnectionTimeoutIsCapped) {
  configure();
  struct Case {
    uint32_t rpi_us;
    uint8_t multiplier;  // x(4 << n)
    std::chrono::microseconds timeout;
  };
  // The timeout is RPI x (4 << multiplier), capped at the larger of 10 s and four RPIs. 10 ms x
  // 512 = 5.12 s stays. 100 ms x 512 = 51.2 s and 2 s x 16 = 32 s fall to 10 s. 10 s x 512 falls
  // to four RPIs, 40 s.
  const Case cases[] = {
      {10000, 0, std::chrono::milliseconds(40)},    // as asked
      {10000, 7, std::chrono::milliseconds(5120)},  // as asked, under the cap
      {100000, 7, std::chrono::seconds(10)},        // 51.2 s asked
      {2000000, 2, std::chrono::seconds(10)},       // 32 s asked
      {10000000, 7, std::chrono::seconds(40)},      // 85 min asked: four RPIs
      {10000000, 0, std::chrono::seconds(40)},      // four RPIs as asked
  };
  uint16_t serial = 0;
  for (const Case& c : cases) {
    OpenParams asked = inputOnly(++serial);
    asked.ot_rpi = c.rpi_us;
    asked.multiplier = c.multiplier;
    const uint32_t id = open(asked);
    ASSERT_NE(id, 0u) << c.rpi_us;
    // The deadline itself still counts as alive; only a moment past it is silent past timeout.
    EXPECT_FALSE(adapter.silentPastTimeout(id, now + c.timeout)) << c.rpi_us << " x" << (4 << c.multiplier);
    EXPECT_TRUE(adapter.silentPastTimeout(id, now + c.timeout + std::chrono::microseconds(1)))
        << c.rpi_us << " x" << (4 << c.multiplier);
  }
}

// Only the address that opened a connection closes it; another is told the
// connection is not there, and it stays open.
TEST_F(AdapterTest, AForeignForwardCloseIsRefused) {
  configure();
  const uint32_t id = open(OpenParams{});
  ASSERT_NE(id, 0u);
  // A foreign address needs its own session. Its close of the default serial is refused, and the
  // connection, its hold and the callbacks are left untouched.
  session.peer = kOther;
  session.handle = 0;
  const Bytes foreign = cip(forwardClose());
  EXPECT_EQ(foreign.at(2), 0x01);
  EXPECT_EQ(rd16(foreign, 4), 0x0107);
  EXPECT_EQ(adapter.openConnections(), 1u);
  EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 5), "enip");
  EXPECT_EQ(stats.snapshot().forward_close_refused, 1u);
  EXPECT_TRUE(closed.empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, enip::Warning::kForwardCloseRefused);
  EXPECT_EQ(
      warnings[0].second,
      "EtherNet/IP Forward_Close from 127.0.0.3 refused: the connection (serial 0x4242) is 127.0.0.2's");

  // Closing depends on the originator's address, not on the session that opened the connection.
  session.peer = kPeer;  // another session of the originator's host
  session.handle = 0;
  EXPECT_EQ(cip(forwardClose()).at(2), 0);
  EXPECT_EQ(closed, std::vector<uint32_t>{id}) << "the server is told, to stop producing";
  EXPECT_TRUE(image.getOccupyRelationship().empty());
}

// Session handles and connection ids come from a cryptographic source: all
// different, no steps to extrapolate.
TEST_F(AdapterTest, HandlesAndIdsAreNotSequential) {
  configure();
  std::vector<uint32_t> handles;
  // Each iteration clears the handle so RegisterSession runs anew, collecting 200 handles.
  for (int i = 0; i < 200; ++i) {
    session.handle = 0;
    handles.push_back(registered());
  }
  std::vector<uint32_t> ids;
  for (uint16_t serial = 1; serial <= 8; ++serial) ids.push_back(open(inputOnly(serial)));
  // Every value must be unique and non-zero. No three in a row may have equal steps; differences
  // wrap modulo 2^32, so a constant stride would show even across an overflow.
  for (const auto* values : {&handles, &ids}) {
    EXPECT_EQ(std::set<uint32_t>(values->begin(), values->end()).size(), values->size());
    EXPECT_EQ(std::count(values->begin(), values->end(), 0u), 0);
    int same_step = 0;
    for (std::size_t i = 2; i < values->size(); ++i) {
      same_step += (*values)[i] - (*values)[i - 1] == (*values)[i - 1] - (*values)[i - 2] ? 1 : 0;
    }
    EXPECT_EQ(same_step, 0);
  }
  uint32_t high = 0;
  // OR-ing all handles must set every bit. A handle source that leaves any bit fixed fails this.
  for (const uint32_t h : handles) high |= h;
  EXPECT_EQ(high, 0xFFFFFFFFu) << "every bit varies";
}

// UDP ListIdentity is answered a few times a second per source and a bounded
// number of times in all; the rest is dropped and counted.
TEST_F(AdapterTest, UdpListIdentityIsRateLimited) {
  const Bytes list = encap(0x63, 0, {});
  auto answered = [&](uint32_t from, Clock::time_point at) {
    Bytes out;
    // This overload also takes the requester's address and the time, which the limits are counted
    // against.
    return adapter.handleUdp(list.data(), list.size(), 0x7F000001, 44818, out, from, at);
  };
  int from_one = 0;
  // Twenty requests from one source in the same instant: only the per-source allowance is
  // answered.
  for (int i = 0; i < 20; ++i) from_one += answered(kPeer, now) ? 1 : 0;
  EXPECT_EQ(from_one, static_cast<int>(enip::Adapter::kUdpAnswersPerSource));
  int from_many = 0;
  // A thousand further sources take what is left of the per-second total. Everything beyond it is
  // counted as limited: 1020 minus the total.
  for (uint32_t source = 1; source <= 1000; ++source) from_many += answered(0x0A000000 + source, now) ? 1 : 0;
  EXPECT_EQ(from_one + from_many, static_cast<int>(enip::Adapter::kUdpAnswersPerSecond));
  EXPECT_EQ(stats.snapshot().udp_requests_limited, 20u + 1000u - enip::Adapter::kUdpAnswersPerSecond);
  EXPECT_TRUE(answered(kPeer, now + std::chrono::seconds(1))) << "a new second";
}

// An explicit write holds the assembly's registers for a while after the
// last write, then frees them; the values stay. A connection that takes the
// assembly over keeps them past that.
TEST_F(AdapterTest, AnExplicitWritesHoldRunsOut) {
  configure();
  // Integer 3, at offset 16 + 12, is set to 9.
  Bytes data(208, 0);
  data[16 + 4 * 3] = 9;
  ASSERT_EQ(cip(cipRequest(0x10, 4, 150, 3, data)).at(2), 0);
  const Clock::time_point first = now;
  now = first + std::chrono::seconds(5);
  ASSERT_EQ(cip(cipRequest(0x10, 4, 150, 3, data)).at(2), 0);
  // The second write at +5 s renewed the hold, so expiring at the first write's deadline leaves
  // it. Expiring at the second's deadline frees it, and the value 9 stays.
  adapter.expireHolds(first + enip::Adapter::kExplicitHold);
  EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 3), "enip") << "the second write renewed the hold";
  adapter.expireHolds(now + enip::Adapter::kExplicitHold);
  EXPECT_TRUE(image.getOccupyRelationship().empty());
  ExternIODataEx in{};
  image.copyInputImage(&in);
  EXPECT_EQ(in.int_registers[3], 9);

  ASSERT_EQ(cip(cipRequest(0x10, 4, 150, 3, data)).at(2), 0);
  // The open takes over the registers the write held. The hold's expiry, even an hour on, no
  // longer frees them.
  ASSERT_NE(open(OpenParams{}), 0u);
  adapter.expireHolds(now + std::chrono::hours(1));
  EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 3), "enip") << "the connection's now";
}

// With --fault-action zero a connection's registers carry zero while it
// sends idle, and once it ends, by Forward_Close or by timeout; a health bit
// inside the assembly is passed over and the connection opens all the same.
TEST_F(AdapterTest, WithFaultActionZeroAnEndedOrIdleConnectionLeavesZero) {
  // Zero fault action with health bit 9. The input timeout is an hour, so nothing here depends on
  // it.
  ExternIORunTime::FailSafe fail_safe;
  fail_safe.input_timeout = std::chrono::hours(1);
  fail_safe.fault_action = ExternIORunTime::FaultAction::Zero;
  fail_safe.health_bit = 9;
  ASSERT_TRUE(image.setFailSafe(fail_safe));
  configure();
  auto send = [&](uint32_t conn, uint32_t seq, bool run) {
    // Every byte is 0xFF, but bit 9 belongs to the health owner, so the connection opens without
    // it. Only bit 8 and integer 3 are checked.
    Bytes data(208, 0xFF);  // every bit set, the health bit's too
    const int32_t value = 42;
    std::memcpy(&data[16 + 4 * 3], &value, 4);
    const Bytes p = ioPacket(conn, seq, static_cast<uint16_t>(seq), run, data);
    adapter.consumeIo(p.data(), p.size(), kPeer, now);
  };
  auto sent = [&] {
    ExternIODataEx in{};
    image.getFieldbusOutputData(&in);
    return std::to_string(in.int_registers[3]) + " bit8=" + std::to_string(in.bit_registers[8]);
  };
  for (const char* end : {"close", "timeout"}) {
    SCOPED_TRACE(end);
    OpenParams asked;
    // Each pass uses its own serial; the close pass closes by that serial.
    asked.serial = static_cast<uint16_t>(asked.serial + (end[0] == 'c' ? 0 : 1));
    const uint32_t id = open(asked);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(ownerOf(image, ExternIORunTime::Boolean, 9), ExternIORunTime::kHealthOwner);
    send(id, 1, true);
    EXPECT_EQ(sent(), "42 bit8=1");
    send(id, 2, false);
    // While idle, the output side carries zero, yet the connection keeps its registers.
    EXPECT_EQ(sent(), "0 bit8=0") << "idle";
    EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 3), "enip") << "still held while idle";
    send(id, 3, true);
    EXPECT_EQ(sent(), "42 bit8=1");
    if (std::string(end) == "close") {
      ASSERT_EQ(cip(forwardClose(asked.serial)).at(2), 0);
    } else {
      Bytes packet;
      enip::Adapter::Produced to;
      // With the last packet at `now`, one second on is past the default timeout.
      ASSERT_EQ(adapter.produce(id, now + std::chrono::seconds(1), packet, &to),
                enip::Adapter::Produce::kTimedOut);
    }
    // Either way of ending the connection zeroes its registers and releases them.
    EXPECT_EQ(sent(), "0 bit8=0");
    EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 3), "");
  }
  // An explicit write's hold that runs out leaves zero too.
  Bytes data(208, 0);
  data[16 + 4 * 3] = 9;
  ASSERT_EQ(cip(cipRequest(0x10, 4, 150, 3, data)).at(2), 0);
  // The explicit write's data holds zero in bit 8, so only integer 3 shows 9.
  EXPECT_EQ(sent(), "9 bit8=0");
  adapter.expireHolds(now + enip::Adapter::kExplicitHold);
  // When the hold runs out the registers are zeroed as well as freed.
  EXPECT_EQ(sent(), "0 bit8=0");
  EXPECT_EQ(ownerOf(image, ExternIORunTime::Integer, 3), "");
}

}  // namespace

}  // namespace fieldbus
