/*
 * An EtherNet/IP adapter that answers encapsulation commands over TCP and UDP, routes unconnected
 * CIP requests to the Identity, Message Router, Assembly and Connection Manager objects, and runs
 * class 1 I/O connections against a shared register image. handleTcp and handleUdp are the entry
 * points. A SendRRData goes through handleSendRRData into route, which dispatches to the
 * per-object services or to forwardOpen and forwardClose. forwardOpen checks a request in admit
 * and then records a Connection in connections_, keyed by its O->T id; consumeIo feeds received
 * O->T packets into that connection, produce builds T->O packets and closes a silent one, and
 * close releases owned registers. peer_ and requested_port_ are set for each request before
 * routing and read by the connection services, while scratch_ is one buffer reused by every reply
 * builder.
 */
#include "enip/Adapter.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "image/ExternIORunTime.h"
#include "stats/EnipStats.h"

namespace fieldbus {

namespace enip {

namespace {

// Connection Manager extended statuses (general status 0x01).
constexpr uint16_t kConnectionInUse = 0x0100;
constexpr uint16_t kTransportNotSupported = 0x0103;
constexpr uint16_t kOwnershipConflict = 0x0106;
constexpr uint16_t kConnectionNotFound = 0x0107;
constexpr uint16_t kInvalidNetworkParameter = 0x0108;
constexpr uint16_t kInvalidConnectionSize = 0x0109;
constexpr uint16_t kNotConfigured = 0x0110;
constexpr uint16_t kRpiNotSupported = 0x0111;
constexpr uint16_t kOutOfConnections = 0x0113;
constexpr uint16_t kVendorOrProductMismatch = 0x0114;
constexpr uint16_t kDeviceTypeMismatch = 0x0115;
constexpr uint16_t kRevisionMismatch = 0x0116;
constexpr uint16_t kInvalidApplicationPath = 0x0117;
constexpr uint16_t kInconsistentConfiguration = 0x0118;
constexpr uint16_t kNoOwnerToListenTo = 0x0119;
constexpr uint16_t kInvalidConfigurationSize = 0x0126;
constexpr uint16_t kInvalidSegment = 0x0315;

// Service code of Unconnected_Send, which route unwraps only at the top level, for one embedded
// request.
constexpr uint8_t kUnconnectedSend = 0x52;
// The sequence count and the 32-bit run/idle header before O->T data.
constexpr std::size_t kOtPrefix = 2 + 4;
// T->O data carries only the 2-byte sequence count before the produced assembly, with no run/idle
// header; admit adds it to the assembly size when checking the T->O connection size.
constexpr std::size_t kToPrefix = 2;
// Bytes of the fixed part of Forward_Open and Large_Forward_Open, up to and
// including the path size.
constexpr std::size_t kForwardOpenFixed = 36;
// Large_Forward_Open's fixed part is 4 bytes longer; forwardOpen reads the path size byte at the
// last fixed position to tell too much data from too little.
constexpr std::size_t kLargeForwardOpenFixed = 40;

// One shared empty list, passed to putReply for every reply that carries no extended status.
const std::vector<uint16_t> kNoExtended;

// A 32-bit value from the kernel's cryptographic random source, so that no
// client can predict another's session handle or connection id from its own.
// Drawn 64 at a time to save system calls; each thread keeps its own.
uint32_t secureRandom32() {
  thread_local uint32_t pool[64];
  thread_local std::size_t left = 0;
  // The pool is refilled only once it is spent, and a refill completes all 256 bytes before any
  // value is handed out.
  if (left == 0) {
    std::size_t have = 0;
    while (have < sizeof pool) {
      // getrandom may return fewer bytes than asked, or fail with EINTR when a signal arrives;
      // both cases loop to ask for the rest, and any other error throws.
      const ssize_t n = getrandom(reinterpret_cast<uint8_t*>(pool) + have, sizeof pool - have, 0);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        throw std::runtime_error("no random numbers from getrandom(2)");
      }
    }
    left = sizeof pool / sizeof pool[0];
  }
  // Values are handed out from the top of the pool down, each one only once.
  return pool[--left];
}

std::string addressText(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return text;
}

// Four hex digits after 0x, as in 0x0113; a uint16_t never needs more than the 6 characters plus
// the terminator.
std::string hex4(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

// Maps an extended status from admit to the reason shown in a refusal warning. Statuses without a
// case, such as kInconsistentConfiguration or kInvalidConfigurationSize, read just "refused", and
// refuse replaces the text for kOutOfConnections.
const char* refusalText(uint16_t extended) {
  switch (extended) {
    case kConnectionInUse:
      return "the same connection is open";
    case kTransportNotSupported:
      return "not class 1 cyclic";
    case kOwnershipConflict:
      return "ownership conflict";
    case kInvalidNetworkParameter:
      return "not point-to-point, or a timeout multiplier above 7";
    case kInvalidConnectionSize:
      return "a connection size that does not match the assembly";
    case kNotConfigured:
      return "the ranges are not set yet";
    case kRpiNotSupported:
      return "an RPI outside 2 ms to 10 s";
    case kVendorOrProductMismatch:
    case kDeviceTypeMismatch:
    case kRevisionMismatch:
      return "the electronic key does not match";
    case kInvalidApplicationPath:
      return "an unknown assembly";
    case kNoOwnerToListenTo:
      return "listen-only with nothing to listen to";
    case kInvalidSegment:
      return "an unreadable connection path";
    default:
      return "refused";
  }
}

}  // namespace

// Builds an Identity with a fixed vendor, device type, product code, revision 1.1 and name, taking
// only the serial from the caller.
Identity defaultIdentity(uint32_t serial) {
  Identity id;
  id.vendor_id = 0xFFFF;
  id.device_type = 0x0C;  // communications adapter
  id.product_code = 0x0001;
  id.major_revision = 1;
  id.minor_revision = 1;
  id.serial = serial;
  id.product_name = "fieldbus_daemon";
  return id;
}

Adapter::Adapter(ExternIORunTime& image, EnipStats& stats, Identity identity, StatusSource status)
    : image_(image), stats_(stats), identity_(std::move(identity)), assemblies_(image, std::move(status)) {
  // The name is sent with a one-byte length in ListIdentity and in Identity attribute 7; cutting
  // it to 32 characters keeps that length within range.
  if (identity_.product_name.size() > 32) identity_.product_name.resize(32);
}

// Draws until the id is nonzero and not already a key of connections_, because consumeIo, produce
// and close all find a connection by this O->T id.
uint32_t Adapter::newConnectionId() {
  for (;;) {
    const uint32_t id = secureRandom32();
    if (id != 0 && connections_.count(id) == 0) return id;
  }
}

// Status word for ListIdentity and Identity attribute 5. Bit 0x0004 is set once the image's ranges
// are set, and 0x0001 is set while any exclusive-owner connection is open; a configured adapter
// with one owner therefore reports 0x0005.
uint16_t Adapter::identityStatus() const {
  RegisterRanges ranges;
  uint16_t status = image_.getRanges(&ranges) ? 0x0004 : 0x0000;  // configured
  for (const auto& entry : connections_) {
    if (entry.second.kind == Kind::kExclusiveOwner) status |= 0x0001;  // owned
  }
  return status;
}

// Appends a one-item CPF list holding the identity item. The item length is written as 0 first and
// patched at the end, once the name's length is known.
void Adapter::putIdentityItem(std::vector<uint8_t>& out, uint32_t local, uint16_t local_port) const {
  put16(out, 1);  // one item
  put16(out, kItemListIdentity);
  const std::size_t length_at = out.size();
  put16(out, 0);
  put16(out, 1);  // encapsulation protocol version
  // The socket address, in network byte order.
  out.push_back(0x00);
  out.push_back(0x02);  // AF_INET
  out.push_back(static_cast<uint8_t>(local_port >> 8));
  out.push_back(static_cast<uint8_t>(local_port));
  // local is in host order, so its bytes are taken from the top down to send the address in
  // network order.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(local >> shift));
  // Eight zero bytes pad the socket address out to its 16-byte size.
  out.insert(out.end(), 8, 0);
  put16(out, identity_.vendor_id);
  put16(out, identity_.device_type);
  put16(out, identity_.product_code);
  put8(out, identity_.major_revision);
  put8(out, identity_.minor_revision);
  put16(out, identityStatus());
  put32(out, identity_.serial);
  put8(out, static_cast<uint8_t>(identity_.product_name.size()));
  out.insert(out.end(), identity_.product_name.begin(), identity_.product_name.end());
  put8(out, 0x03);  // state: operational
  // The length counts everything after the length field itself, hence the minus 2, and it is
  // patched in low byte first.
  const std::size_t length = out.size() - length_at - 2;
  out[length_at] = static_cast<uint8_t>(length);
  out[length_at + 1] = static_cast<uint8_t>(length >> 8);
}

// Answers ListIdentity, ListServices and ListInterfaces, none of which needs a session, for both
// TCP and UDP. For any other command it returns false and writes nothing, so handleTcp goes on to
// its own switch.
bool Adapter::listCommand(const EncapHeader& header, uint32_t local, uint16_t local_port,
                          std::vector<uint8_t>& out) {
  const std::size_t start = out.size();
  switch (header.command) {
    case kListIdentity:
      putHeader(out, header, header.session, kEncapSuccess, 0);
      putIdentityItem(out, local, local_port);
      break;
    case kListServices: {
      putHeader(out, header, header.session, kEncapSuccess, 0);
      put16(out, 1);
      put16(out, kItemListServices);
      // The item length is 20: version, flags and the 16-byte name.
      put16(out, 20);
      put16(out, 1);       // version
      put16(out, 0x0120);  // CIP over TCP, class 1 over UDP
      // The name field is a fixed 16 bytes: the 14 letters, then zeros from the array's own
      // initialisation.
      const char name[16] = "Communications";
      out.insert(out.end(), name, name + sizeof name);
      break;
    }
    case kListInterfaces:
      putHeader(out, header, header.session, kEncapSuccess, 0);
      // An item count of zero, so no interfaces are listed.
      put16(out, 0);
      break;
    default:
      return false;
  }
  // finishMessage is given the offset where this reply began, since out may already hold earlier
  // bytes.
  finishMessage(out, start);
  return true;
}

Adapter::Outcome Adapter::handleTcp(const EncapHeader& header, const uint8_t* data, std::size_t size,
                                    Session& session, Clock::time_point now, std::vector<uint8_t>& out) {
  // peer_ is set for every TCP request, so that admit, refuse, forwardOpen and forwardClose know
  // whose request they are handling.
  peer_ = session.peer;
  if (listCommand(header, session.local, session.local_port, out)) return Outcome::kReply;
  const std::size_t start = out.size();
  switch (header.command) {
    case kNop:
      // A NOP never gets an answer.
      return Outcome::kNoReply;
    case kRegisterSession: {
      Reader r(data, size);
      const uint16_t version = r.u16();
      const uint16_t options = r.u16();
      uint32_t status = kEncapSuccess;
      // The body must be exactly four bytes, version and options: a short read leaves r not ok,
      // and a longer body leaves bytes over.
      if (!r.ok() || r.left() != 0) {
        status = kEncapInvalidLength;
      } else if (version != 1 || options != 0) {
        status = kEncapUnsupportedProtocol;
      } else if (session.handle != 0) {
        status = kEncapInvalidCommand;  // one session per connection
      }
      if (status == kEncapSuccess) {
        // Zero is never a handle, because SendRRData treats handle 0 as no session.
        do {
          session.handle = secureRandom32();
        } while (session.handle == 0);
      }
      // On failure the reply echoes the handle the client sent, since no session was made.
      putHeader(out, header, status == kEncapSuccess ? session.handle : header.session, status, 4);
      put16(out, 1);
      put16(out, 0);
      return Outcome::kReply;
    }
    case kUnRegisterSession:
      // No answer; the connection closes, whoever asked.
      return Outcome::kClose;
    case kSendRRData:
      // SendRRData needs a registered session and a matching handle; otherwise the answer is a
      // header alone.
      if (session.handle == 0 || header.session != session.handle) {
        putHeader(out, header, header.session, kEncapInvalidSession, 0);
        return Outcome::kReply;
      }
      handleSendRRData(header, data, size, session, now, out);
      finishMessage(out, start);
      return Outcome::kReply;
    case kSendUnitData:
      // Connected explicit messages need a class 3 connection, which this
      // adapter does not open; the command has no answer, so it is counted.
      stats_.packetDropped();
      return Outcome::kNoReply;
    default:
      // Any other command is answered with invalid command instead of being dropped.
      putHeader(out, header, header.session, kEncapInvalidCommand, 0);
      return Outcome::kReply;
  }
}

// Only ListIdentity and ListServices are accepted over UDP, and only when the stated length
// matches the datagram exactly. Anything else, or a request beyond the rate limit, is dropped with
// no answer.
bool Adapter::handleUdp(const uint8_t* data, std::size_t size, uint32_t local, uint16_t local_port,
                        std::vector<uint8_t>& out, uint32_t from, Clock::time_point now) {
  EncapHeader header;
  if (!parseHeader(data, size, &header) || size - kHeaderSize != header.length) return false;
  if (header.command != kListIdentity && header.command != kListServices) return false;
  if (!udpAnswerAllowed(from, now)) {
    stats_.udpRequestLimited();
    return false;
  }
  return listCommand(header, local, local_port, out);
}

// Uses a fixed one-second window, reset when a second has passed since it opened or when the clock
// reads earlier than its start. Within a window at most kUdpAnswersPerSecond answers go out in
// all, and at most kUdpAnswersPerSource go to any one address.
bool Adapter::udpAnswerAllowed(uint32_t from, Clock::time_point now) {
  if (now - udp_window_ >= std::chrono::seconds(1) || now < udp_window_) {
    udp_window_ = now;
    udp_answers_ = 0;
    udp_answers_by_source_.clear();
  }
  // The total is checked first, so that the table of sources holds at most
  // kUdpAnswersPerSecond addresses whatever the senders claim to be.
  if (udp_answers_ >= kUdpAnswersPerSecond) return false;
  // operator[] adds a source at zero on its first request in this window.
  std::size_t& mine = udp_answers_by_source_[from];
  if (mine >= kUdpAnswersPerSource) return false;
  ++mine;
  ++udp_answers_;
  return true;
}

// Expects interface handle 0, a timeout and a CPF list holding a null address item of size 0 and
// an unconnected data item. The reply mirrors that layout, and the unconnected item's length is
// patched after route has written the CIP reply.
void Adapter::handleSendRRData(const EncapHeader& header, const uint8_t* data, std::size_t size,
                               const Session& session, Clock::time_point now, std::vector<uint8_t>& out) {
  Reader r(data, size);
  const uint32_t interface_handle = r.u32();
  r.u16();  // timeout: every request is answered at once
  ItemList items;
  const bool parsed = parseItems(r, &items) && r.left() == 0 && interface_handle == 0;
  const Item* address = items.find(kItemNullAddress);
  const Item* request = items.find(kItemUnconnectedData);
  if (!parsed || address == nullptr || address->size != 0 || request == nullptr) {
    putHeader(out, header, session.handle, kEncapIncorrectData, 0);
    return;
  }
  putHeader(out, header, session.handle, kEncapSuccess, 0);
  // The reply's interface handle 0, its timeout 0, and a count of two items.
  put32(out, 0);
  put16(out, 0);
  put16(out, 2);
  put16(out, kItemNullAddress);
  put16(out, 0);
  put16(out, kItemUnconnectedData);
  const std::size_t length_at = out.size();
  put16(out, 0);
  // A T->O socket address item names the originator's port for point-to-point
  // data; its address is not used: data goes to the originator only.
  const Item* to_address = items.find(kItemSockaddrTO);
  requested_port_ = 0;
  if (to_address != nullptr && to_address->size == 16) {
    // The port sits at bytes 2 and 3 of the 16-byte socket address, high byte first: for example,
    // bytes 0x08 0xAE give port 2222.
    requested_port_ = static_cast<uint16_t>((to_address->data[2] << 8) | to_address->data[3]);
  }
  route(request->data, request->size, session, now, false, out);
  // requested_port_ means something only during route; clearing it keeps a later Forward_Open
  // without a T->O socket item from inheriting this request's port.
  requested_port_ = 0;
  // The length counts the bytes after the length field, which is exactly what route appended.
  const std::size_t length = out.size() - length_at - 2;
  out[length_at] = static_cast<uint8_t>(length);
  out[length_at + 1] = static_cast<uint8_t>(length >> 8);
}

// Parses the CIP request and its path, then dispatches by class; the path must name a class and
// exactly one instance or connection point. embedded marks a request unwrapped from
// Unconnected_Send: it is not counted again and may not nest.
void Adapter::route(const uint8_t* data, std::size_t size, const Session& session, Clock::time_point now,
                    bool embedded, std::vector<uint8_t>& reply) {
  if (!embedded) stats_.requestAnswered();
  Request request;
  if (!parseRequest(data, size, &request)) {
    // When no request can be parsed, the reply uses the first byte as the service, or 0 for an
    // empty request.
    const uint8_t service = size > 0 ? data[0] : 0;
    return putReply(reply, service, kNotEnoughData, kNoExtended);
  }
  Path path;
  if (!parsePath(request.path, request.path_size, &path)) {
    return putReply(reply, request.service, kPathSegmentError, kNoExtended);
  }
  if (!path.has_class || path.point_count != 1) {
    return putReply(reply, request.service, kPathDestinationUnknown, kNoExtended);
  }
  switch (path.class_id) {
    case kIdentityClass:
      return identityService(request, path, reply);
    case kMessageRouterClass:
      return routerService(request, path, reply);
    case kAssemblyClass:
      return assemblyService(request, path, now, reply);
    case kConnectionManagerClass:
      // Only instance 1 of the Connection Manager is served; any other instance falls through to
      // path destination unknown below.
      if (path.points[0] != 1) break;
      if (request.service == kForwardOpen || request.service == kLargeForwardOpen) {
        return forwardOpen(request, session, now, reply);
      }
      if (request.service == kForwardClose) return forwardClose(request, reply);
      if (request.service == kUnconnectedSend && !embedded) {
        // The embedded request is answered as if sent directly; the route
        // path after it must lead here (port segments only). One level only.
        Reader r(request.data, request.data_size);
        // Two bytes of timing come before the message length and are ignored.
        r.u8();
        r.u8();
        const uint16_t length = r.u16();
        const uint8_t* message = r.bytes(length);
        // The embedded message is padded to an even length: a 7-byte message, for example, is
        // followed by one pad byte, which is skipped here.
        r.skip(length & 1u);
        // The route path size is counted in 16-bit words and is followed by a reserved byte.
        const std::size_t route_size = std::size_t{r.u8()} * 2;
        r.u8();
        const uint8_t* route_path = r.bytes(route_size);
        Path route_to;
        // Reader's ok() is checked once, after every field has been read.
        if (!r.ok()) return putReply(reply, request.service, kNotEnoughData, kNoExtended);
        if (r.left() != 0) return putReply(reply, request.service, kTooMuchData, kNoExtended);
        // The route may name neither a class nor any point, so it cannot lead to another object.
        if (!parsePath(route_path, route_size, &route_to) || route_to.has_class ||
            route_to.point_count != 0) {
          return putReply(reply, request.service, kPathSegmentError, kNoExtended);
        }
        // length is the embedded message's own size, and embedded=true stops a nested
        // Unconnected_Send.
        return route(message, length, session, now, true, reply);
      }
      // Any other Connection Manager service is unsupported.
      return putReply(reply, request.service, kServiceNotSupported, kNoExtended);
    default:
      break;
  }
  putReply(reply, request.service, kPathDestinationUnknown, kNoExtended);
}

// Instance 0 answers Get_Attribute_Single for class attributes 1 and 2, both with the value 1.
// Instance 1 answers Get_Attributes_All with attributes 1 to 7 in order, or Get_Attribute_Single
// with one of them; attribute 4, for example, returns two bytes, major then minor.
void Adapter::identityService(const Request& request, const Path& path, std::vector<uint8_t>& reply) {
  const uint16_t instance = path.points[0];
  // scratch_ is shared by all reply builders, and each one clears it before use.
  std::vector<uint8_t>& d = scratch_;
  d.clear();
  if (instance == 0) {
    // Class attributes: revision, highest instance.
    if (request.service != kGetAttributeSingle) {
      return putReply(reply, request.service, kServiceNotSupported, kNoExtended);
    }
    if (!path.has_attribute || path.attribute < 1 || path.attribute > 2) {
      return putReply(reply, request.service, kAttributeNotSupported, kNoExtended);
    }
    put16(d, 1);
    return putReply(reply, request.service, kSuccess, kNoExtended, d.data(), d.size());
  }
  if (instance != 1) return putReply(reply, request.service, kPathDestinationUnknown, kNoExtended);
  if (request.service != kGetAttributesAll && request.service != kGetAttributeSingle) {
    return putReply(reply, request.service, kServiceNotSupported, kNoExtended);
  }
  if (request.data_size != 0) return putReply(reply, request.service, kTooMuchData, kNoExtended);
  // only is 0 for Get_Attributes_All, which means every attribute. For Get_Attribute_Single with
  // no attribute in the path it is also 0, and the next check refuses it.
  const uint16_t only =
      request.service == kGetAttributeSingle ? (path.has_attribute ? path.attribute : 0) : 0;
  if (request.service == kGetAttributeSingle && (only < 1 || only > 7)) {
    return putReply(reply, request.service, kAttributeNotSupported, kNoExtended);
  }
  if (only == 0 || only == 1) put16(d, identity_.vendor_id);
  if (only == 0 || only == 2) put16(d, identity_.device_type);
  if (only == 0 || only == 3) put16(d, identity_.product_code);
  if (only == 0 || only == 4) {
    put8(d, identity_.major_revision);
    put8(d, identity_.minor_revision);
  }
  if (only == 0 || only == 5) put16(d, identityStatus());
  if (only == 0 || only == 6) put32(d, identity_.serial);
  if (only == 0 || only == 7) {
    put8(d, static_cast<uint8_t>(identity_.product_name.size()));
    d.insert(d.end(), identity_.product_name.begin(), identity_.product_name.end());
  }
  putReply(reply, request.service, kSuccess, kNoExtended, d.data(), d.size());
}

// Serves Message Router instance 1. Both attribute 1 and Get_Attributes_All return the list of the
// four classes route dispatches to.
void Adapter::routerService(const Request& request, const Path& path, std::vector<uint8_t>& reply) {
  if (path.points[0] != 1) return putReply(reply, request.service, kPathDestinationUnknown, kNoExtended);
  const bool all = request.service == kGetAttributesAll;
  if (!all && request.service != kGetAttributeSingle) {
    return putReply(reply, request.service, kServiceNotSupported, kNoExtended);
  }
  if (!all && (!path.has_attribute || path.attribute != 1)) {
    return putReply(reply, request.service, kAttributeNotSupported, kNoExtended);
  }
  if (request.data_size != 0) return putReply(reply, request.service, kTooMuchData, kNoExtended);
  std::vector<uint8_t>& d = scratch_;
  d.clear();
  // The object list: how many classes, then their ids.
  put16(d, 4);
  for (const uint16_t c : {kIdentityClass, kMessageRouterClass, kAssemblyClass, kConnectionManagerClass}) {
    put16(d, c);
  }
  putReply(reply, request.service, kSuccess, kNoExtended, d.data(), d.size());
}

// assemblySize is negative for an unknown instance. Get reads attribute 3 (the data) or 4 (the
// size in bytes); Set writes attribute 3 of an output assembly or of the configuration instance,
// with exactly the assembly's size.
void Adapter::assemblyService(const Request& request, const Path& path, Clock::time_point now,
                              std::vector<uint8_t>& reply) {
  const uint16_t instance = path.points[0];
  const int size = assemblySize(instance);
  if (size < 0) return putReply(reply, request.service, kPathDestinationUnknown, kNoExtended);
  if (request.service != kGetAttributeSingle && request.service != kSetAttributeSingle) {
    return putReply(reply, request.service, kServiceNotSupported, kNoExtended);
  }
  if (!path.has_attribute || (path.attribute != 3 && path.attribute != 4)) {
    return putReply(reply, request.service, kAttributeNotSupported, kNoExtended);
  }
  std::vector<uint8_t>& d = scratch_;
  d.clear();
  if (request.service == kGetAttributeSingle) {
    if (request.data_size != 0) return putReply(reply, request.service, kTooMuchData, kNoExtended);
    if (path.attribute == 4) {
      put16(d, static_cast<uint16_t>(size));
    } else {
      assemblies_.read(instance, d);
    }
    return putReply(reply, request.service, kSuccess, kNoExtended, d.data(), d.size());
  }
  // Set_Attribute_Single: the data of an output assembly, or of the
  // configuration, whole.
  if (path.attribute != 3 || !(isOutputAssembly(instance) || instance == kConfigInstance)) {
    return putReply(reply, request.service, kAttributeNotSettable, kNoExtended);
  }
  // The configuration without data changes nothing, as it always has.
  if (instance == kConfigInstance && request.data_size == 0) {
    return putReply(reply, request.service, kSuccess, kNoExtended);
  }
  // The size must match exactly: for a 10-byte assembly, 9 bytes is not enough data and 11 is too
  // much.
  if (request.data_size < static_cast<std::size_t>(size)) {
    return putReply(reply, request.service, kNotEnoughData, kNoExtended);
  }
  if (request.data_size > static_cast<std::size_t>(size)) {
    return putReply(reply, request.service, kTooMuchData, kNoExtended);
  }
  if (instance == kConfigInstance) return setConfiguration(request, reply);
  // writerAllowed is given the service name; if it refuses, the answer is a privilege violation.
  if (!writerAllowed("Set_Attribute_Single")) {
    return putReply(reply, request.service, kPrivilegeViolation, kNoExtended);
  }
  // A connection that owns the assembly is the only writer while it is open.
  for (const auto& entry : connections_) {
    if (entry.second.kind == Kind::kExclusiveOwner && entry.second.consumed == instance) {
      return putReply(reply, request.service, kObjectStateConflict, kNoExtended);
    }
  }
  // Every register the assembly covers is taken in one step first, so that a
  // write is applied whole or refused with nothing changed.
  const ExternIORunTime::BlockWrite taken = image_.occupyRanges(kOwner, Assemblies::kinds(instance));
  // NotConfigured means the image has no ranges yet, which is answered as a device state conflict
  // and not an object one.
  if (taken == ExternIORunTime::BlockWrite::NotConfigured) {
    return putReply(reply, request.service, kDeviceStateConflict, kNoExtended);
  }
  if (taken != ExternIORunTime::BlockWrite::Written ||
      assemblies_.write(instance, request.data, kOwner) != Assemblies::Write::kWritten) {
    return putReply(reply, request.service, kObjectStateConflict, kNoExtended);
  }
  // An explicit write holds its registers for kExplicitHold, and expireHolds releases them
  // afterwards unless a connection has taken them. Slot 0 is kOutputBitsInts and slot 1 is
  // kOutputDoubles, matching expireHolds.
  explicit_hold_[instance == kOutputBitsInts ? 0 : 1] = now + kExplicitHold;
  putReply(reply, request.service, kSuccess, kNoExtended);
}

// Once ranges are set, a configuration write succeeds only if it equals them, and it changes
// nothing. While they are unset, a writer's configuration sets them through assemblies_.configure,
// and kDiffer is answered as an object state conflict.
void Adapter::setConfiguration(const Request& request, std::vector<uint8_t>& reply) {
  RegisterRanges config;
  if (!Assemblies::parseConfiguration(request.data, &config)) {
    return putReply(reply, request.service, kInvalidAttributeValue, kNoExtended);
  }
  RegisterRanges ranges;
  if (image_.getRanges(&ranges)) {
    return putReply(reply, request.service, ranges == config ? kSuccess : kObjectStateConflict, kNoExtended);
  }
  if (!writerAllowed("Set_Attribute_Single")) {
    return putReply(reply, request.service, kPrivilegeViolation, kNoExtended);
  }
  const bool taken = assemblies_.configure(config) != Assemblies::Configure::kDiffer;
  putReply(reply, request.service, taken ? kSuccess : kObjectStateConflict, kNoExtended);
}

// Counts and logs a Forward_Open refusal, then answers it. The reply data echoes the connection
// serial, vendor and originator serial. kNotAWriter goes out as a privilege violation with no
// extended status; every other code goes out as a connection failure carrying that code.
void Adapter::refuse(const Request& request, const ForwardOpen& fo, uint16_t extended,
                     std::vector<uint8_t>& reply) {
  stats_.forwardOpenRefused(extended);
  // A client that may not write is warned of by the write gate already.
  if (extended != kNotAWriter) {
    std::string why = refusalText(extended);
    if (extended == kOutOfConnections) {
      // For out of connections, the text separates the per-originator cap from the total cap,
      // testing them in the same order as admit.
      why = connectionsFrom(peer_) >= kMaxConnectionsPerOriginator
                ? "that address holds " + std::to_string(connectionsFrom(peer_)) +
                      " connections, the most one originator may"
                : std::to_string(connections_.size()) +
                      " connections are open, none of them one a writer may take";
    }
    warnOf(Warning::kForwardOpenRefused,
           "EtherNet/IP Forward_Open from " + addressText(peer_) + " refused with " + hex4(extended) + ": " +
               why,
           __func__, __LINE__);
  }
  std::vector<uint8_t>& d = scratch_;
  d.clear();
  put16(d, fo.serial);
  put16(d, fo.vendor);
  put32(d, fo.originator_serial);
  put8(d, 0);  // remaining path size
  put8(d, 0);
  if (extended == kNotAWriter) {
    return putReply(reply, request.service, kPrivilegeViolation, kNoExtended, d.data(), d.size());
  }
  putReply(reply, request.service, kConnectionFailure, {extended}, d.data(), d.size());
}

// Lists (peer, O->T id) for each open connection.
std::vector<std::pair<uint32_t, uint32_t>> Adapter::ioSources() const {
  std::vector<std::pair<uint32_t, uint32_t>> sources;
  for (const auto& entry : connections_) sources.emplace_back(entry.second.peer, entry.first);
  return sources;
}

// Counts the open connections whose peer is this address; admit compares the count with
// kMaxConnectionsPerOriginator.
std::size_t Adapter::connectionsFrom(uint32_t peer) const {
  std::size_t n = 0;
  for (const auto& entry : connections_) n += entry.second.peer == peer ? 1 : 0;
  return n;
}

// Picks the connection to drop when the table is full. Only connections of peers that are not
// writers qualify; among them it takes one from the peer holding the most, and of those the most
// recently opened, meaning the highest order. If peer A holds 3 and B holds 1, A's newest goes. It
// returns end() when no connection qualifies.
std::map<uint32_t, Adapter::Connection>::iterator Adapter::evictionCandidate() {
  // Connections by originator, among those that may not write.
  std::unordered_map<uint32_t, std::size_t> held;
  for (const auto& entry : connections_) {
    // admit calls this only after checking that is_writer is set.
    if (!is_writer(entry.second.peer)) ++held[entry.second.peer];
  }
  auto chosen = connections_.end();
  std::size_t chosen_held = 0;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const auto found = held.find(it->second.peer);
    if (found == held.end()) continue;
    if (chosen == connections_.end() || found->second > chosen_held ||
        (found->second == chosen_held && it->second.order > chosen->second.order)) {
      chosen = it;
      chosen_held = found->second;
    }
  }
  return chosen;
}

// Runs the checks for a Forward_Open in order and returns 0, or the extended status of the first
// check that fails. On success, c holds the kind, the assemblies and the O->T size, and evict may
// name a connection to close. Ranges are set and registers occupied only at the end, after every
// refusal that changes nothing.
uint16_t Adapter::admit(const ForwardOpen& fo, Connection& c,
                        std::map<uint32_t, Connection>::iterator& evict) {
  evict = connections_.end();
  Path path;
  if (!parsePath(fo.path, fo.path_size, &path)) return kInvalidSegment;
  // Only transport class 1 in the low nibble with a zero trigger field, that is, cyclic, is
  // accepted.
  if ((fo.transport & 0x0F) != 1 || (fo.transport & 0x70) != 0) return kTransportNotSupported;
  if (path.has_key) {
    // Zero in any key field matches any value.
    if ((path.key_vendor != 0 && path.key_vendor != identity_.vendor_id) ||
        (path.key_product_code != 0 && path.key_product_code != identity_.product_code)) {
      return kVendorOrProductMismatch;
    }
    if (path.key_device_type != 0 && path.key_device_type != identity_.device_type)
      return kDeviceTypeMismatch;
    // A compatible key accepts this revision when it is at least the one asked for.
    if (path.key_major != 0 &&
        (path.key_major != identity_.major_revision ||
         (path.key_minor != 0 && (path.key_compatible ? path.key_minor > identity_.minor_revision
                                                      : path.key_minor != identity_.minor_revision)))) {
      // Against revision 1.1, a compatible key of 1.0 passes while 1.2 fails, a strict 1.0 fails,
      // and major 2 fails; major 0 skips the check.
      return kRevisionMismatch;
    }
  }
  // Class 4, then the configuration instance (optional), the consumed and the
  // produced connection point.
  if (!path.has_class || path.class_id != kAssemblyClass || path.has_attribute || path.point_count < 2) {
    return kInvalidApplicationPath;
  }
  // The last two points are the consumed and the produced assembly. With three points, first is 1
  // and points[0] must be the configuration instance.
  const std::size_t first = path.point_count - 2;
  if (first == 1 && path.points[0] != kConfigInstance) return kInvalidApplicationPath;
  c.consumed = path.points[first];
  c.produced = path.points[first + 1];
  if (!isInputAssembly(c.produced)) return kInvalidApplicationPath;
  // The consumed point decides the kind: an output assembly makes an exclusive owner, and the two
  // heartbeat instances make input-only or listen-only.
  if (isOutputAssembly(c.consumed)) {
    c.kind = Kind::kExclusiveOwner;
  } else if (c.consumed == kHeartbeatInputOnly) {
    c.kind = Kind::kInputOnly;
  } else if (c.consumed == kHeartbeatListenOnly) {
    c.kind = Kind::kListenOnly;
  } else {
    return kInvalidApplicationPath;
  }
  // An exclusive owner writes the image, so it needs a writer; input-only and listen-only need one
  // only when they set the ranges, below.
  if (c.kind == Kind::kExclusiveOwner && !writerAllowed("Forward_Open")) return kNotAWriter;
  // Configuration data carries the six bounds: it sets the ranges while they
  // are unset (a change of the image, so only a writer's), and must match
  // them once they are.
  RegisterRanges config;
  const bool has_config = path.data_size > 0;
  if (has_config) {
    if (path.data_size != kConfigSize) return kInvalidConfigurationSize;
    if (!Assemblies::parseConfiguration(path.data, &config)) return kInconsistentConfiguration;
  }
  RegisterRanges ranges;
  const bool configured = image_.getRanges(&ranges);
  if (!configured && !has_config) return kNotConfigured;
  if (configured && has_config && ranges != config) return kInconsistentConfiguration;
  const bool sets_ranges = has_config && !configured;
  if (sets_ranges && c.kind != Kind::kExclusiveOwner && !writerAllowed("Forward_Open")) return kNotAWriter;
  if (fo.ot.type != kTypePointToPoint || fo.to.type != kTypePointToPoint || fo.timeout_multiplier > 7) {
    return kInvalidNetworkParameter;
  }
  // The T->O size is the produced assembly plus its 2-byte sequence count; an exclusive owner's
  // O->T size is the consumed assembly plus 6.
  const std::size_t produced_size = kToPrefix + static_cast<std::size_t>(assemblySize(c.produced));
  if (c.kind == Kind::kExclusiveOwner) {
    c.ot_size = kOtPrefix + static_cast<std::size_t>(assemblySize(c.consumed));
    if (fo.ot.size != c.ot_size) return kInvalidConnectionSize;
  } else {
    // A heartbeat: the sequence count, with or without the run/idle header.
    if (fo.ot.size != 2 && fo.ot.size != kOtPrefix) return kInvalidConnectionSize;
    c.ot_size = fo.ot.size;
  }
  if (fo.to.size != produced_size) return kInvalidConnectionSize;
  // Both intervals, in microseconds, must lie within [kMinRpiMicros, kMaxRpiMicros].
  for (const uint32_t rpi : {fo.ot_rpi, fo.to_rpi}) {
    if (rpi < kMinRpiMicros || rpi > kMaxRpiMicros) return kRpiNotSupported;
  }
  bool producer_open = false;
  // One pass finds a duplicate triple, a second owner of the same output assembly, and whether an
  // owner or input-only connection already produces the requested input assembly.
  for (const auto& entry : connections_) {
    const Connection& other = entry.second;
    if (other.serial == fo.serial && other.vendor == fo.vendor &&
        other.originator_serial == fo.originator_serial) {
      return kConnectionInUse;
    }
    if (c.kind == Kind::kExclusiveOwner && other.kind == Kind::kExclusiveOwner &&
        other.consumed == c.consumed) {
      return kOwnershipConflict;
    }
    if (other.kind != Kind::kListenOnly && other.produced == c.produced) producer_open = true;
  }
  if (c.kind == Kind::kListenOnly && !producer_open) return kNoOwnerToListenTo;
  // The per-originator cap is checked before the total cap, and hitting it never evicts.
  if (connectionsFrom(peer_) >= kMaxConnectionsPerOriginator) return kOutOfConnections;
  if (connections_.size() >= kMaxConnections) {
    // A writer's exclusive owner (the PLC that drives the robot) is never
    // locked out by connections of hosts that may only read.
    if (c.kind == Kind::kExclusiveOwner && is_writer && is_writer(peer_)) evict = evictionCandidate();
    if (evict == connections_.end()) return kOutOfConnections;
  }
  // Set only now that nothing else refuses the connection. Another client
  // may have set them meanwhile: then they must be these.
  if (sets_ranges && assemblies_.configure(config) == Assemblies::Configure::kDiffer) {
    return kInconsistentConfiguration;
  }
  if (c.kind == Kind::kExclusiveOwner) {
    // Occupying the consumed assembly's registers is the last step; once it succeeds, the
    // connection owns them until close releases them.
    const ExternIORunTime::BlockWrite taken = image_.occupyRanges(kOwner, Assemblies::kinds(c.consumed));
    if (taken == ExternIORunTime::BlockWrite::NotConfigured) return kNotConfigured;
    if (taken != ExternIORunTime::BlockWrite::Written) return kOwnershipConflict;
  }
  return 0;
}

// Parses and admits the request, then records the connection and answers with its ids. Eviction
// happens only after admit has accepted, so a refused request never closes another connection.
void Adapter::forwardOpen(const Request& request, const Session& session, Clock::time_point now,
                          std::vector<uint8_t>& reply) {
  const bool large = request.service == kLargeForwardOpen;
  ForwardOpen fo;
  if (!parseForwardOpen(request.data, request.data_size, large, &fo)) {
    const std::size_t fixed = large ? kLargeForwardOpenFixed : kForwardOpenFixed;
    // The path size byte, in 16-bit words, is the last fixed byte. A 46-byte Forward_Open with
    // path size 4 expects 36 + 8 = 44 bytes, so it gets too much data.
    const bool too_much =
        request.data_size >= fixed && request.data_size > fixed + std::size_t{request.data[fixed - 1]} * 2;
    return putReply(reply, request.service, too_much ? kTooMuchData : kNotEnoughData, kNoExtended);
  }
  Connection c;
  auto evict = connections_.end();
  const uint16_t status = admit(fo, c, evict);
  if (status != 0) return refuse(request, fo, status, reply);
  if (evict != connections_.end()) {
    const Connection& gone = evict->second;
    warnOf(Warning::kConnectionEvicted,
           "EtherNet/IP connection from " + addressText(gone.peer) + " (serial " + hex4(gone.serial) +
               ", T->O assembly " + std::to_string(gone.produced) +
               ") closed to make room for the exclusive owner of a writer at " + addressText(peer_),
           __func__, __LINE__);
    close(evict, End::kEvicted);
  }
  // An explicit write's hold on these registers ends: the connection holds them now.
  if (c.kind == Kind::kExclusiveOwner) explicit_hold_[c.consumed == kOutputBitsInts ? 0 : 1] = {};
  c.ot_id = newConnectionId();
  // The T->O id is the originator's choice, and the O->T id is drawn here.
  c.to_id = fo.to_connection_id;
  c.serial = fo.serial;
  c.vendor = fo.vendor;
  c.originator_serial = fo.originator_serial;
  c.peer = session.peer;
  // Data goes to the port from the T->O socket address item if one came, and otherwise to kIoPort.
  c.port = requested_port_ != 0 ? requested_port_ : kIoPort;
  c.ot_rpi = fo.ot_rpi;
  c.to_rpi = fo.to_rpi;
  // The timeout is RPI x 4 x 2^multiplier, capped at the larger of kMaxTimeout and 4 x RPI. An RPI
  // of 10000 us with multiplier 2 asks for 160 ms.
  const auto asked_timeout = std::chrono::microseconds(uint64_t{fo.ot_rpi} * (4u << fo.timeout_multiplier));
  const auto longest =
      std::max<Clock::duration>(kMaxTimeout, std::chrono::microseconds(uint64_t{fo.ot_rpi} * 4));
  c.timeout = std::min<Clock::duration>(asked_timeout, longest);
  // order rises with each open, and evictionCandidate prefers the highest.
  c.order = ++opened_;
  // last_heard starts at now, so the timeout runs from the open even if no packet ever arrives.
  c.last_heard = now;
  const uint32_t id = c.ot_id;
  connections_.emplace(id, c);
  stats_.connectionOpened();
  std::vector<uint8_t>& d = scratch_;
  d.clear();
  put32(d, c.ot_id);
  put32(d, c.to_id);
  put16(d, c.serial);
  put16(d, c.vendor);
  put32(d, c.originator_serial);
  put32(d, c.ot_rpi);  // the intervals are kept as asked
  put32(d, c.to_rpi);
  put8(d, 0);  // application reply size
  put8(d, 0);
  putReply(reply, request.service, kSuccess, kNoExtended, d.data(), d.size());
  // on_open runs only once the connection is in the table and its reply is built.
  if (on_open) on_open(id);
}

// Closes the connection matching the serial, vendor and originator serial triple, but only for its
// own peer. Any other peer, like a triple with no match, is answered connection not found. The
// reply echoes the triple.
void Adapter::forwardClose(const Request& request, std::vector<uint8_t>& reply) {
  ForwardClose fc;
  if (!parseForwardClose(request.data, request.data_size, &fc)) {
    // A malformed request under 10 bytes gets not enough data, and any other gets too much data.
    return putReply(reply, request.service, request.data_size < 10 ? kNotEnoughData : kTooMuchData,
                    kNoExtended);
  }
  std::vector<uint8_t>& d = scratch_;
  d.clear();
  put16(d, fc.serial);
  put16(d, fc.vendor);
  put32(d, fc.originator_serial);
  put8(d, 0);
  put8(d, 0);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Connection& c = it->second;
    if (c.serial == fc.serial && c.vendor == fc.vendor && c.originator_serial == fc.originator_serial) {
      if (c.peer != peer_) {
        // Only the originator closes its connection. Another host is told
        // what it would be told of a connection that is not open, so that
        // trying cannot find the triple out.
        stats_.forwardCloseRefused();
        warnOf(Warning::kForwardCloseRefused,
               "EtherNet/IP Forward_Close from " + addressText(peer_) + " refused: the connection (serial " +
                   hex4(c.serial) + ") is " + addressText(c.peer) + "'s",
               __func__, __LINE__);
        // break leads to the not-found reply below.
        break;
      }
      // close erases the entry, so the loop cannot go on; the return follows at once.
      close(it, End::kClosed);
      return putReply(reply, request.service, kSuccess, kNoExtended, d.data(), d.size());
    }
  }
  putReply(reply, request.service, kConnectionFailure, {kConnectionNotFound}, d.data(), d.size());
}

// Releases an exclusive owner's registers, counts the end by its cause, erases the entry and then
// calls on_close with the id. The id is copied first because c refers into the entry being erased.
void Adapter::close(std::map<uint32_t, Connection>::iterator it, End why) {
  const Connection& c = it->second;
  const uint32_t id = c.ot_id;
  // The registers were lost, not given up: they take the fault action's value
  // (--fault-action), whether the scanner closed or went silent.
  if (c.kind == Kind::kExclusiveOwner) image_.loseRanges(kOwner, Assemblies::kinds(c.consumed));
  if (why == End::kEvicted) {
    stats_.connectionEvicted();
  } else {
    stats_.connectionClosed(why == End::kTimedOut);
  }
  connections_.erase(it);
  if (on_close) on_close(id);
}

// For each output assembly whose explicit-write hold has run out, clears the hold and releases the
// registers unless an exclusive owner now consumes that assembly. A default time point means no
// hold.
void Adapter::expireHolds(Clock::time_point now) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (explicit_hold_[i] == Clock::time_point{} || now < explicit_hold_[i]) continue;
    explicit_hold_[i] = {};
    const uint16_t instance = i == 0 ? kOutputBitsInts : kOutputDoubles;
    bool owned = false;
    for (const auto& entry : connections_) {
      owned = owned || (entry.second.kind == Kind::kExclusiveOwner && entry.second.consumed == instance);
    }
    // The writer went quiet: the registers take the fault action's value
    // (--fault-action), as when a connection ends.
    if (!owned) image_.loseRanges(kOwner, Assemblies::kinds(instance));
  }
}

// True when the connection exists and has heard nothing for longer than its timeout; an unknown id
// is never silent.
bool Adapter::silentPastTimeout(uint32_t id, Clock::time_point now) const {
  const auto it = connections_.find(id);
  return it != connections_.end() && now - it->second.last_heard > it->second.timeout;
}

// Drops a packet that does not parse, names no open connection, comes from another host, or
// differs from the O->T size fixed at open. Sequence order decides liveness, and only exclusive
// owners go on to apply data.
void Adapter::consumeIo(const uint8_t* data, std::size_t size, uint32_t peer, Clock::time_point now) {
  IoPacket packet;
  auto it = connections_.end();
  if (parseIoPacket(data, size, &packet)) it = connections_.find(packet.connection_id);
  if (it == connections_.end() || it->second.peer != peer || packet.size != it->second.ot_size) {
    stats_.packetDropped();
    return;
  }
  Connection& c = it->second;
  // The first packet is accepted whatever its sequence; after that, sequenceAfter must place each
  // packet later than the last one.
  if (c.heard && !sequenceAfter(packet.sequence, c.last_sequence)) {
    // A duplicate or a packet overtaken by a newer one: not a sign of life.
    stats_.packetStale();
    return;
  }
  stats_.packetReceived();
  c.heard = true;
  c.last_sequence = packet.sequence;
  c.last_heard = now;
  if (c.kind != Kind::kExclusiveOwner) return;
  // packet.data starts with the 16-bit sequence count, followed by the 32-bit run/idle header,
  // whose bit 0 is run.
  const uint16_t count = get16(packet.data);
  const bool run = (get32(packet.data + 2) & 1u) != 0;
  // An idle packet still counts as a sign of life, since last_heard was updated above.
  if (!run) {
    stats_.packetIdle();
    c.have_count = false;  // the next run packet applies whatever its count
    // Idle: the registers stay held but carry the fault action's value.
    image_.faultRanges(kOwner, Assemblies::kinds(c.consumed));
    return;
  }
  // Every run packet of an owning connection renews the owner for the input
  // timeout (--input-timeout), also one that repeats the data.
  image_.renewOwner(kOwner);
  // A repeated count means the same data, which is not written again.
  if (c.have_count && count == c.last_count) {
    stats_.packetStale();  // the same data again
    return;
  }
  c.have_count = true;
  c.last_count = count;
  // The assembly data begins after the kOtPrefix bytes of count and header.
  if (assemblies_.write(c.consumed, packet.data + kOtPrefix, kOwner) == Assemblies::Write::kWritten) {
    stats_.packetApplied();
  }
}

// Called for each connection at its T->O interval. It closes a connection that has been silent
// past its timeout; otherwise it reads the produced assembly and builds one T->O packet, giving
// the destination through to. Both the sequence and the count advance on every packet.
Adapter::Produce Adapter::produce(uint32_t id, Clock::time_point now, std::vector<uint8_t>& out,
                                  Produced* to) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return Produce::kGone;
  Connection& c = it->second;
  if (now - c.last_heard > c.timeout) {
    warnOf(Warning::kConnectionTimedOut,
           "EtherNet/IP connection from " + addressText(c.peer) + " (serial " + hex4(c.serial) +
               ", T->O assembly " + std::to_string(c.produced) + ") timed out: no O->T packet for " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.timeout).count()) +
               " ms",
           __func__, __LINE__);
    close(it, End::kTimedOut);
    return Produce::kTimedOut;
  }
  scratch_.clear();
  assemblies_.read(c.produced, scratch_);
  ++c.to_sequence;
  ++c.to_count;
  putIoPacket(out, c.to_id, c.to_sequence, c.to_count, scratch_.data(), scratch_.size());
  to->peer = c.peer;
  to->port = c.port;
  stats_.packetSent();
  return Produce::kSend;
}

// The interval at which produce should run for this connection, the T->O RPI as asked, or 0 for an
// unknown id.
std::chrono::microseconds Adapter::producedInterval(uint32_t id) const {
  const auto it = connections_.find(id);
  return it == connections_.end() ? std::chrono::microseconds(0)
                                  : std::chrono::microseconds(it->second.to_rpi);
}

}  // namespace enip

}  // namespace fieldbus
