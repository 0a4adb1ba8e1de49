#pragma once

// Builders of the messages a scanner sends, for the adapter's tests. Written
// from the wire formats, not with the codec under test.

#include <cstdint>
#include <cstring>
#include <vector>

namespace fieldbus {

namespace enip_test {

using Bytes = std::vector<uint8_t>;

inline void le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void le32(Bytes& b, uint32_t v) {
  le16(b, static_cast<uint16_t>(v));
  le16(b, static_cast<uint16_t>(v >> 16));
}
inline uint16_t rd16(const Bytes& b, std::size_t at) {
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline uint32_t rd32(const Bytes& b, std::size_t at) {
  return rd16(b, at) | (static_cast<uint32_t>(rd16(b, at + 2)) << 16);
}

// An encapsulation message: header and data.
inline Bytes encap(uint16_t command, uint32_t session, const Bytes& data) {
  Bytes b;
  le16(b, command);
  le16(b, static_cast<uint16_t>(data.size()));
  le32(b, session);
  le32(b, 0);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));  // sender context
  le32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline Bytes registerSession() { return encap(0x65, 0, {1, 0, 0, 0}); }

// A message router request to class/instance[/attribute] (8-bit segments,
// 16-bit for values above 255).
inline Bytes cipRequest(uint8_t service, uint16_t cls, uint16_t instance, int attribute = -1,
                        const Bytes& data = {}) {
  Bytes path;
  auto seg = [&path](uint8_t type, uint16_t v) {
    if (v > 255) {
      path.push_back(static_cast<uint8_t>(type | 1));
      path.push_back(0);
      le16(path, v);
    } else {
      path.push_back(type);
      path.push_back(static_cast<uint8_t>(v));
    }
  };
  seg(0x20, cls);
  seg(0x24, instance);
  if (attribute >= 0) seg(0x30, static_cast<uint16_t>(attribute));
  Bytes b = {service, static_cast<uint8_t>(path.size() / 2)};
  b.insert(b.end(), path.begin(), path.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// SendRRData carrying `request` as unconnected data; `to_port` adds a T->O
// socket address item naming that port.
inline Bytes sendRR(uint32_t session, const Bytes& request, uint16_t to_port = 0) {
  Bytes d;
  le32(d, 0);
  le16(d, 0);
  le16(d, to_port ? 3 : 2);
  le16(d, 0x0000);
  le16(d, 0);
  le16(d, 0x00B2);
  le16(d, static_cast<uint16_t>(request.size()));
  d.insert(d.end(), request.begin(), request.end());
  if (to_port) {
    le16(d, 0x8001);
    le16(d, 16);
    d.push_back(0);
    d.push_back(2);
    d.push_back(static_cast<uint8_t>(to_port >> 8));
    d.push_back(static_cast<uint8_t>(to_port));
    d.insert(d.end(), 12, 0);
  }
  return encap(0x6F, session, d);
}

// The parts of a Forward_Open that the tests vary.
struct OpenParams {
  uint16_t consumed = 150;  // O->T connection point
  uint16_t produced = 100;  // T->O assembly
  int config = 1;           // -1: no configuration instance in the path
  uint16_t ot_size = 2 + 4 + 208;
  uint16_t to_size = 2 + 208;
  uint32_t ot_rpi = 10000;
  uint32_t to_rpi = 10000;
  uint8_t ot_type = 2;  // point to point
  uint8_t to_type = 2;
  uint8_t transport = 0x01;  // class 1, cyclic
  uint8_t multiplier = 0;    // x4
  uint16_t serial = 0x4242;
  uint16_t vendor = 0x3333;
  uint32_t originator_serial = 0x1337;
  uint32_t to_id = 0x7777;
  bool large = false;
  Bytes key;          // an electronic key segment, placed first
  Bytes config_data;  // configuration data, as a data segment after the connection points
};

inline Bytes forwardOpen(const OpenParams& s) {
  Bytes path = s.key;
  path.insert(path.end(), {0x20, 0x04});
  if (s.config >= 0) path.insert(path.end(), {0x24, static_cast<uint8_t>(s.config)});
  path.insert(path.end(), {0x2C, static_cast<uint8_t>(s.consumed), 0x2C, static_cast<uint8_t>(s.produced)});
  if (!s.config_data.empty()) {
    path.insert(path.end(), {0x80, static_cast<uint8_t>((s.config_data.size() + 1) / 2)});
    path.insert(path.end(), s.config_data.begin(), s.config_data.end());
    if (s.config_data.size() % 2 != 0) path.push_back(0);
  }
  Bytes d = {0x0A, 0x0E};
  le32(d, 0);
  le32(d, s.to_id);
  le16(d, s.serial);
  le16(d, s.vendor);
  le32(d, s.originator_serial);
  d.push_back(s.multiplier);
  d.insert(d.end(), 3, 0);
  auto params = [&](uint8_t type, uint16_t size) {
    if (s.large) {
      le32(d, (static_cast<uint32_t>(type) << 29) | (2u << 26) | size);
    } else {
      le16(d, static_cast<uint16_t>((type << 13) | (2 << 10) | size));
    }
  };
  le32(d, s.ot_rpi);
  params(s.ot_type, s.ot_size);
  le32(d, s.to_rpi);
  params(s.to_type, s.to_size);
  d.push_back(s.transport);
  d.push_back(static_cast<uint8_t>(path.size() / 2));
  d.insert(d.end(), path.begin(), path.end());
  Bytes r = {static_cast<uint8_t>(s.large ? 0x5B : 0x54), 2, 0x20, 0x06, 0x24, 0x01};
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

inline Bytes forwardClose(uint16_t serial = 0x4242, uint16_t vendor = 0x3333,
                          uint32_t originator_serial = 0x1337) {
  Bytes r = {0x4E, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
  le16(r, serial);
  le16(r, vendor);
  le32(r, originator_serial);
  r.push_back(2);
  r.push_back(0);
  r.insert(r.end(), {0x20, 0x02, 0x24, 0x01});
  return r;
}

// A class 1 O->T packet: sequenced address item, connected data with the
// 16-bit count, the run/idle header and `data`.
inline Bytes ioPacket(uint32_t id, uint32_t sequence, uint16_t count, bool run, const Bytes& data) {
  Bytes b;
  le16(b, 2);
  le16(b, 0x8002);
  le16(b, 8);
  le32(b, id);
  le32(b, sequence);
  le16(b, 0x00B1);
  le16(b, static_cast<uint16_t>(data.size() + 6));
  le16(b, count);
  le32(b, run ? 1 : 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Where the message router reply starts in a SendRRData answer.
constexpr std::size_t kReplyAt = 24 + 4 + 2 + 2 + 4 + 4;

}  // namespace enip_test

}  // namespace fieldbus
