#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fieldbus {

// The EtherNet/IP wire formats, without sockets: the encapsulation header, the
// common packet format's items, CIP message router requests and answers,
// logical paths and the Connection Manager's Forward_Open and Forward_Close.
// Every parser reads only within the bytes it is given and answers false (or
// an empty result) for anything short, long or malformed; none recurses or
// allocates more than a fixed bound. All integers on the wire are
// little-endian, apart from the socket addresses inside ListIdentity.
namespace enip {

// A bounded little-endian reader over a byte range. A read past the end
// returns 0 and marks the reader failed; the caller checks ok() once.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  // `n` bytes from the current position, or null (and failed) when fewer are
  // left.
  const uint8_t* bytes(std::size_t n);
  void skip(std::size_t n) { bytes(n); }

  bool ok() const { return ok_; }
  std::size_t left() const { return ok_ ? size_ - at_ : 0; }
  const uint8_t* here() const { return data_ + at_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

void put8(std::vector<uint8_t>& out, uint8_t v);
void put16(std::vector<uint8_t>& out, uint16_t v);
void put32(std::vector<uint8_t>& out, uint32_t v);
uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);

// ---- Encapsulation ----

enum Command : uint16_t {
  kNop = 0x0000,
  kListServices = 0x0004,
  kListIdentity = 0x0063,
  kListInterfaces = 0x0064,
  kRegisterSession = 0x0065,
  kUnRegisterSession = 0x0066,
  kSendRRData = 0x006F,
  kSendUnitData = 0x0070,
};

// Encapsulation statuses.
enum EncapStatus : uint32_t {
  kEncapSuccess = 0x0000,
  kEncapInvalidCommand = 0x0001,
  kEncapIncorrectData = 0x0003,
  kEncapInvalidSession = 0x0064,
  kEncapInvalidLength = 0x0065,
  kEncapUnsupportedProtocol = 0x0069,
};

constexpr std::size_t kHeaderSize = 24;
// The longest encapsulation data accepted. The largest request served (a
// Set_Attribute_Single of a 384-byte assembly, or a Large_Forward_Open) needs
// well under 1 KB; a longer message closes the connection.
constexpr std::size_t kMaxEncapData = 2048;

struct EncapHeader {
  uint16_t command = 0;
  uint16_t length = 0;  // bytes of data after the header
  uint32_t session = 0;
  uint32_t status = 0;
  std::array<uint8_t, 8> context{};
  uint32_t options = 0;
};

// The header at `data`; false when fewer than kHeaderSize bytes.
bool parseHeader(const uint8_t* data, std::size_t size, EncapHeader* header);
// Appends a header answering `request` with `command`, `status`, `session`
// and a data length of `length`.
void putHeader(std::vector<uint8_t>& out, const EncapHeader& request, uint32_t session, uint32_t status,
               uint16_t length);
// Sets the length field of the message starting at `start` in `out` to the
// bytes after its header.
void finishMessage(std::vector<uint8_t>& out, std::size_t start);

// ---- Common packet format ----

enum ItemType : uint16_t {
  kItemNullAddress = 0x0000,
  kItemListIdentity = 0x000C,
  kItemConnectedAddress = 0x00A1,
  kItemConnectedData = 0x00B1,
  kItemUnconnectedData = 0x00B2,
  kItemListServices = 0x0100,
  kItemSockaddrOT = 0x8000,
  kItemSockaddrTO = 0x8001,
  kItemSequencedAddress = 0x8002,
};

struct Item {
  uint16_t type = 0;
  const uint8_t* data = nullptr;
  uint16_t size = 0;
};
// More items than any message served carries; a packet with more is refused.
constexpr std::size_t kMaxItems = 4;

struct ItemList {
  std::array<Item, kMaxItems> items{};
  std::size_t count = 0;
  // The first item of `type`, or null.
  const Item* find(uint16_t type) const;
};

// Reads an item count and the items from `reader`; false when the count is
// above kMaxItems or an item runs past the end. Bytes after the last item are
// left in the reader.
bool parseItems(Reader& reader, ItemList* items);

// ---- CIP ----

enum GeneralStatus : uint8_t {
  kSuccess = 0x00,
  kConnectionFailure = 0x01,
  kPathSegmentError = 0x04,
  kPathDestinationUnknown = 0x05,
  kServiceNotSupported = 0x08,
  kInvalidAttributeValue = 0x09,
  kObjectStateConflict = 0x0C,
  kPrivilegeViolation = 0x0F,
  kAttributeNotSettable = 0x0E,
  kDeviceStateConflict = 0x10,
  kNotEnoughData = 0x13,
  kAttributeNotSupported = 0x14,
  kTooMuchData = 0x15,
};

enum Service : uint8_t {
  kGetAttributesAll = 0x01,
  kGetAttributeSingle = 0x0E,
  kSetAttributeSingle = 0x10,
  kForwardClose = 0x4E,
  kForwardOpen = 0x54,
  kLargeForwardOpen = 0x5B,
};

enum ClassId : uint16_t {
  kIdentityClass = 0x01,
  kMessageRouterClass = 0x02,
  kAssemblyClass = 0x04,
  kConnectionManagerClass = 0x06,
};

// A logical path as the objects here use it: a class, then instances or
// connection points (in order), then an attribute. Port segments and the
// electronic key are kept; the words of a simple data segment (a
// connection's configuration data) are pointed to.
struct Path {
  bool has_class = false;
  uint16_t class_id = 0;
  // Instance and connection point values in the order given: a request path
  // has one; a connection path has the configuration instance, then the
  // consumed (O->T) and the produced (T->O) connection points.
  std::array<uint16_t, 3> points{};
  std::size_t point_count = 0;
  bool has_attribute = false;
  uint16_t attribute = 0;
  bool has_key = false;
  uint16_t key_vendor = 0;
  uint16_t key_device_type = 0;
  uint16_t key_product_code = 0;
  uint8_t key_major = 0;  // without the compatibility bit
  uint8_t key_minor = 0;
  bool key_compatible = false;
  // The simple data segment's bytes, within the parsed buffer; null and 0
  // without one. At most one data segment is read.
  const uint8_t* data = nullptr;
  std::size_t data_size = 0;
};

// Parses `size` bytes of path segments; false for a segment it does not
// know, a truncated segment, more instance values than Path holds, or a
// second data segment.
bool parsePath(const uint8_t* data, std::size_t size, Path* path);

// A message router request: the service, the path, the data after it.
struct Request {
  uint8_t service = 0;
  const uint8_t* path = nullptr;
  std::size_t path_size = 0;  // bytes
  const uint8_t* data = nullptr;
  std::size_t data_size = 0;
};
// False when shorter than its path size says.
bool parseRequest(const uint8_t* data, std::size_t size, Request* request);

// Appends a message router answer: the reply service, the statuses, `data`.
void putReply(std::vector<uint8_t>& out, uint8_t service, uint8_t status,
              const std::vector<uint16_t>& extended, const uint8_t* data = nullptr, std::size_t size = 0);

// ---- Connection Manager ----

// The network connection parameters of one direction, from either the 16-bit
// (Forward_Open) or the 32-bit (Large_Forward_Open) form.
struct NetParams {
  uint16_t size = 0;  // bytes of the connection's data, sequence count and header included
  bool variable = false;
  uint8_t priority = 0;
  uint8_t type = 0;  // 0 null, 1 multicast, 2 point to point
  bool redundant_owner = false;
};
enum ConnectionType : uint8_t { kTypeNull = 0, kTypeMulticast = 1, kTypePointToPoint = 2 };

struct ForwardOpen {
  bool large = false;
  uint8_t tick = 0;
  uint8_t timeout_ticks = 0;
  uint32_t ot_connection_id = 0;
  uint32_t to_connection_id = 0;
  uint16_t serial = 0;
  uint16_t vendor = 0;
  uint32_t originator_serial = 0;
  uint8_t timeout_multiplier = 0;
  uint32_t ot_rpi = 0;  // microseconds
  NetParams ot;
  uint32_t to_rpi = 0;
  NetParams to;
  uint8_t transport = 0;  // class and trigger
  const uint8_t* path = nullptr;
  std::size_t path_size = 0;  // bytes
};
// The request data of Forward_Open (`large` false) or Large_Forward_Open;
// false when short or when the path runs past the end. Extra bytes after the
// path are refused too.
bool parseForwardOpen(const uint8_t* data, std::size_t size, bool large, ForwardOpen* request);

struct ForwardClose {
  uint8_t tick = 0;
  uint8_t timeout_ticks = 0;
  uint16_t serial = 0;
  uint16_t vendor = 0;
  uint32_t originator_serial = 0;
  const uint8_t* path = nullptr;
  std::size_t path_size = 0;
};
bool parseForwardClose(const uint8_t* data, std::size_t size, ForwardClose* request);

// ---- Class 1 I/O over UDP ----

// One class 1 packet: the connection id and encapsulation sequence number of
// the sequenced address item, and the connected data item's bytes (the 16-bit
// sequence count first).
struct IoPacket {
  uint32_t connection_id = 0;
  uint32_t sequence = 0;
  const uint8_t* data = nullptr;
  std::size_t size = 0;
};
// False unless the datagram is exactly a sequenced address item and a
// connected data item.
bool parseIoPacket(const uint8_t* data, std::size_t size, IoPacket* packet);
// Appends a class 1 packet with `payload` after the 16-bit sequence count.
void putIoPacket(std::vector<uint8_t>& out, uint32_t connection_id, uint32_t sequence, uint16_t count,
                 const uint8_t* payload, std::size_t size);

// True when sequence number `a` is after `b` in 32-bit serial number
// arithmetic (within half the number space).
inline bool sequenceAfter(uint32_t a, uint32_t b) {
  return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}

}  // namespace enip

}  // namespace fieldbus
