/*
 * Reads and writes EtherNet/IP wire messages on caller-owned byte buffers. Reader walks a range
 * with a failure flag that, once set, stays set, so each parser reads every field without checking
 * and then tests ok() once at the end. Parsed items, paths, request data and I/O payloads are
 * pointers into the input buffer, not copies, so they are valid only while that buffer is. Writers
 * append little-endian fields to a vector. putHeader writes whatever length it is given, and
 * finishMessage can overwrite it once the body has been appended.
 */
#include "enip/EnipCodec.h"

#include <cstring>

namespace fieldbus {

namespace enip {

// A short read returns 0 rather than stale bytes, so callers may store the value before checking
// ok().
uint8_t Reader::u8() {
  const uint8_t* p = bytes(1);
  return p ? p[0] : 0;
}

uint16_t Reader::u16() {
  const uint8_t* p = bytes(2);
  return p ? get16(p) : 0;
}

uint32_t Reader::u32() {
  const uint8_t* p = bytes(4);
  return p ? get32(p) : 0;
}

const uint8_t* Reader::bytes(std::size_t n) {
  // Comparing against size_ - at_ cannot overflow, because at_ never passes size_. After one
  // failure every later call also fails, so a message that is too short fails as a whole.
  if (!ok_ || n > size_ - at_) {
    ok_ = false;
    return nullptr;
  }
  const uint8_t* p = data_ + at_;
  at_ += n;
  return p;
}

void put8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}
// Low byte first, so {0x34, 0x12} gives 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool parseHeader(const uint8_t* data, std::size_t size, EncapHeader* header) {
  Reader r(data, size);
  header->command = r.u16();
  header->length = r.u16();
  header->session = r.u32();
  header->status = r.u32();
  const uint8_t* context = r.bytes(8);
  // On a short input the context is left as it was; the false result covers that case.
  if (context) std::memcpy(header->context.data(), context, 8);
  header->options = r.u32();
  return r.ok();
}

void putHeader(std::vector<uint8_t>& out, const EncapHeader& request, uint32_t session, uint32_t status,
               uint16_t length) {
  put16(out, request.command);
  put16(out, length);
  put32(out, session);
  put32(out, status);
  // The answer echoes the request's command and its 8-byte sender context; options are always
  // written as 0.
  out.insert(out.end(), request.context.begin(), request.context.end());
  put32(out, 0);
}

void finishMessage(std::vector<uint8_t>& out, std::size_t start) {
  // start is where the header begins. For example, 10 bytes were already in out, then a 24-byte
  // header and a 30-byte body make 64: 64 - 10 - 24 = 30, stored low byte first at offsets 12 and
  // 13. Only the low 16 bits are kept.
  const std::size_t length = out.size() - start - kHeaderSize;
  out[start + 2] = static_cast<uint8_t>(length);
  out[start + 3] = static_cast<uint8_t>(length >> 8);
}

const Item* ItemList::find(uint16_t type) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (items[i].type == type) return &items[i];
  }
  return nullptr;
}

bool parseItems(Reader& reader, ItemList* items) {
  const uint16_t count = reader.u16();
  // The count is checked before anything is stored, so a refused list never writes past the fixed
  // array.
  if (!reader.ok() || count > kMaxItems) return false;
  items->count = 0;
  for (uint16_t i = 0; i < count; ++i) {
    Item item;
    item.type = reader.u16();
    item.size = reader.u16();
    // The item's data points into the reader's buffer; a size of 0 still yields a pointer, not
    // null.
    item.data = reader.bytes(item.size);
    if (!reader.ok()) return false;
    items->items[items->count++] = item;
  }
  return true;
}

namespace {

// Stores an instance or connection point value; false when Path is full.
bool addPoint(Path* path, uint16_t value) {
  if (path->point_count >= path->points.size()) return false;
  path->points[path->point_count++] = value;
  return true;
}

}  // namespace

bool parsePath(const uint8_t* data, std::size_t size, Path* path) {
  *path = Path{};
  Reader r(data, size);
  bool data_seen = false;
  while (r.ok() && r.left() > 0) {
    const uint8_t segment = r.u8();
    // The top three bits being 000 mark a port segment.
    if ((segment & 0xE0) == 0x00) {
      // Port segment: the port in the low nibble (15 means a 16-bit port
      // follows), then a one-byte link address, or its length and the bytes
      // padded to a word when bit 4 is set.
      const bool extended_link = (segment & 0x10) != 0;
      if ((segment & 0x0F) == 0x0F) r.u16();
      if (extended_link) {
        const uint8_t length = r.u8();
        // Odd lengths are padded to a word, so a length of 3 skips 4 bytes.
        r.skip(length + (length & 1u));
      } else {
        r.u8();
      }
      // The port is checked only after its bytes are consumed. Either way, a port of 0 refuses the
      // whole path.
      if ((segment & 0x0F) == 0) return false;  // port 0 is reserved
      continue;
    }
    if (segment == 0x34) {
      // Electronic key, format 4.
      if (r.u8() != 4) return false;
      path->has_key = true;
      path->key_vendor = r.u16();
      path->key_device_type = r.u16();
      path->key_product_code = r.u16();
      const uint8_t major = r.u8();
      path->key_compatible = (major & 0x80) != 0;
      path->key_major = major & 0x7F;
      path->key_minor = r.u8();
      continue;
    }
    if (segment == 0x80) {
      // Simple data segment: a word count and the words.
      if (data_seen) return false;
      data_seen = true;
      // The count is in words, so 3 means 6 bytes.
      const std::size_t size = std::size_t{r.u8()} * 2;
      const uint8_t* words = r.bytes(size);
      if (!r.ok()) return false;
      path->data = size > 0 ? words : nullptr;
      path->data_size = size;
      continue;
    }
    if ((segment & 0xE0) != 0x20) return false;  // only logical segments from here
    // Bits 2 to 4 give the type and bits 0 and 1 the format. For example, 0x25 0x00 0x34 0x12 is
    // an instance with a pad byte and the value 0x1234.
    const uint8_t logical_type = segment & 0x1C;
    const uint8_t format = segment & 0x03;
    uint16_t value = 0;
    if (format == 0) {
      value = r.u8();
    } else if (format == 1) {
      r.u8();  // pad
      value = r.u16();
    } else {
      return false;  // 32-bit values name nothing here
    }
    // Checked before storing, so a truncated value's 0 never reaches Path.
    if (!r.ok()) return false;
    switch (logical_type) {
      case 0x00:  // class
        if (path->has_class) return false;
        path->has_class = true;
        path->class_id = value;
        break;
      case 0x04:  // instance
      case 0x0C:  // connection point
        // A fourth instance or connection point refuses the path.
        if (!addPoint(path, value)) return false;
        break;
      case 0x10:  // attribute
        if (path->has_attribute) return false;
        path->has_attribute = true;
        path->attribute = value;
        break;
      default:
        return false;
    }
  }
  return r.ok();
}

bool parseRequest(const uint8_t* data, std::size_t size, Request* request) {
  Reader r(data, size);
  request->service = r.u8();
  // The size byte counts words. Whatever follows the path is the request data, which may be empty.
  const std::size_t path_size = std::size_t{r.u8()} * 2;
  request->path = r.bytes(path_size);
  request->path_size = path_size;
  if (!r.ok()) return false;
  request->data = r.here();
  request->data_size = r.left();
  return true;
}

void putReply(std::vector<uint8_t>& out, uint8_t service, uint8_t status,
              const std::vector<uint16_t>& extended, const uint8_t* data, std::size_t size) {
  // The reply service is the request's with the top bit set, so 0x0E answers as 0x8E. It is
  // followed by a reserved byte, the general status and the number of extended status words.
  put8(out, static_cast<uint8_t>(service | 0x80));
  put8(out, 0);
  put8(out, status);
  put8(out, static_cast<uint8_t>(extended.size()));
  for (const uint16_t e : extended) put16(out, e);
  if (size > 0) out.insert(out.end(), data, data + size);
}

namespace {

NetParams netParams16(uint16_t v) {
  NetParams p;
  // 16-bit layout. For example, 0x4220 gives size 32 (low 9 bits), variable (bit 9), priority 0
  // (bits 10 and 11), type 2 (bits 13 and 14) and no redundant owner (bit 15).
  p.size = v & 0x01FF;
  p.variable = (v & 0x0200) != 0;
  p.priority = static_cast<uint8_t>((v >> 10) & 0x03);
  p.type = static_cast<uint8_t>((v >> 13) & 0x03);
  p.redundant_owner = (v & 0x8000) != 0;
  return p;
}

NetParams netParams32(uint32_t v) {
  NetParams p;
  // Same fields as the 16-bit form, but the size takes the whole low word and the flags sit in
  // bits 25 to 31.
  p.size = static_cast<uint16_t>(v & 0xFFFF);
  p.variable = (v & (1u << 25)) != 0;
  p.priority = static_cast<uint8_t>((v >> 26) & 0x03);
  p.type = static_cast<uint8_t>((v >> 29) & 0x03);
  p.redundant_owner = (v & (1u << 31)) != 0;
  return p;
}

}  // namespace

bool parseForwardOpen(const uint8_t* data, std::size_t size, bool large, ForwardOpen* request) {
  Reader r(data, size);
  request->large = large;
  request->tick = r.u8();
  request->timeout_ticks = r.u8();
  request->ot_connection_id = r.u32();
  request->to_connection_id = r.u32();
  request->serial = r.u16();
  request->vendor = r.u16();
  request->originator_serial = r.u32();
  request->timeout_multiplier = r.u8();
  // Three reserved bytes follow the timeout multiplier.
  r.skip(3);
  request->ot_rpi = r.u32();
  request->ot = large ? netParams32(r.u32()) : netParams16(r.u16());
  request->to_rpi = r.u32();
  request->to = large ? netParams32(r.u32()) : netParams16(r.u16());
  request->transport = r.u8();
  const std::size_t path_size = std::size_t{r.u8()} * 2;
  request->path = r.bytes(path_size);
  request->path_size = path_size;
  // Trailing bytes after the path make the request invalid.
  return r.ok() && r.left() == 0;
}

bool parseForwardClose(const uint8_t* data, std::size_t size, ForwardClose* request) {
  Reader r(data, size);
  request->tick = r.u8();
  request->timeout_ticks = r.u8();
  request->serial = r.u16();
  request->vendor = r.u16();
  request->originator_serial = r.u32();
  const std::size_t path_size = std::size_t{r.u8()} * 2;
  // Unlike Forward_Open, a reserved byte sits between the path size and the path.
  r.u8();  // reserved
  request->path = r.bytes(path_size);
  request->path_size = path_size;
  return r.ok() && r.left() == 0;
}

bool parseIoPacket(const uint8_t* data, std::size_t size, IoPacket* packet) {
  Reader r(data, size);
  ItemList items;
  // Exactly two items and nothing after them.
  if (!parseItems(r, &items) || r.left() != 0 || items.count != 2) return false;
  const Item& address = items.items[0];
  const Item& payload = items.items[1];
  if (address.type != kItemSequencedAddress || address.size != 8) return false;
  // The payload must at least hold the 16-bit sequence count, which stays at the front of
  // packet->data.
  if (payload.type != kItemConnectedData || payload.size < 2) return false;
  packet->connection_id = get32(address.data);
  packet->sequence = get32(address.data + 4);
  packet->data = payload.data;
  packet->size = payload.size;
  return true;
}

void putIoPacket(std::vector<uint8_t>& out, uint32_t connection_id, uint32_t sequence, uint16_t count,
                 const uint8_t* payload, std::size_t size) {
  // Item count 2, then the 8-byte sequenced address item: the connection id followed by the
  // sequence number.
  put16(out, 2);
  put16(out, kItemSequencedAddress);
  put16(out, 8);
  put32(out, connection_id);
  put32(out, sequence);
  put16(out, kItemConnectedData);
  // The item length counts the 16-bit sequence count as well as the payload.
  put16(out, static_cast<uint16_t>(size + 2));
  put16(out, count);
  if (size > 0) out.insert(out.end(), payload, payload + size);
}

}  // namespace enip

}  // namespace fieldbus
