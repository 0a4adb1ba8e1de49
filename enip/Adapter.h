#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "enip/Assemblies.h"
#include "enip/EnipCodec.h"

namespace fieldbus {

class ExternIORunTime;
class EnipStats;

namespace enip {

// What ListIdentity and the Identity object tell about this device.
struct Identity {
  uint16_t vendor_id = 0;
  uint16_t device_type = 0;
  uint16_t product_code = 0;
  uint8_t major_revision = 0;
  uint8_t minor_revision = 0;
  uint32_t serial = 0;
  std::string product_name;  // at most 32 bytes are sent
};

// The kinds of warning the adapter and its server give of what clients do:
// refusals, foreign Forward_Closes, connections evicted, connections timed
// out, sessions closed or refused to make room. Whoever makes them logs them,
// each kind rate-limited; every message names the client's address.
enum class Warning {
  kForwardOpenRefused,
  kForwardCloseRefused,
  kConnectionEvicted,
  kConnectionTimedOut,
  kSession,
};
constexpr std::size_t kWarningKinds = 5;
// One warning: its kind, the message, and the reporting function and line.
using Warn = std::function<void(Warning kind, const std::string& message, const char* func, int line)>;

// The identity this daemon reports: a communications adapter (device type
// 0x0C) with the vendor id, product code and revision that the EDS file in
// the package names, and `serial` from the machine.
Identity defaultIdentity(uint32_t serial);

// The adapter without sockets: answers encapsulation messages from TCP and
// UDP, keeps the sessions' handles and the class 1 connections, consumes
// O->T packets into the register image as owner "enip" and builds T->O
// packets. Time comes in as arguments, so that tests drive it. Not thread-safe:
// the server calls it from one strand.
class Adapter {
 public:
  using Clock = std::chrono::steady_clock;

  // The owner name under which connections and explicit writes hold the
  // input registers.
  static constexpr const char* kOwner = "enip";
  // The RPIs accepted in a Forward_Open, in microseconds, each direction.
  static constexpr uint32_t kMinRpiMicros = 2000;
  static constexpr uint32_t kMaxRpiMicros = 10000000;
  // Class 1 connections open at once, and at most of them from one
  // originator (one address), so that one host cannot take every slot.
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxConnectionsPerOriginator = 8;
  // A connection times out after its O->T RPI x multiplier without a packet,
  // but never later than kMaxTimeout, or four O->T RPIs when that is longer:
  // a connection with no sign of life cannot hold a slot for long.
  static constexpr std::chrono::seconds kMaxTimeout{10};
  // An explicit Set_Attribute_Single of an output assembly holds its
  // registers for this long after the last such write; then they are free
  // again (the values stay).
  static constexpr std::chrono::seconds kExplicitHold{10};
  // ListIdentity and ListServices answered over UDP, each second: in all, and
  // to one source address. Requests beyond are dropped and counted, so that
  // the adapter cannot be used to multiply a forged sender's traffic.
  static constexpr std::size_t kUdpAnswersPerSecond = 64;
  static constexpr std::size_t kUdpAnswersPerSource = 4;
  // The UDP port of class 1 I/O, both ends.
  static constexpr uint16_t kIoPort = 2222;

  // One TCP connection's state.
  struct Session {
    uint32_t handle = 0;      // 0 until RegisterSession
    uint32_t peer = 0;        // the client's IPv4 address, host order
    uint32_t local = 0;       // the address the client reached, host order
    uint16_t local_port = 0;  // the port the client reached
  };

  enum class Outcome {
    kReply,    // `out` holds the answer
    kNoReply,  // nothing to send (Nop, SendUnitData)
    kClose,    // UnRegisterSession, or a message that cannot be answered
  };

  Adapter(ExternIORunTime& image, EnipStats& stats, Identity identity, StatusSource status = {});

  // One whole encapsulation message from TCP: `header` and its `size` bytes of
  // data. Appends any answer to `out`.
  Outcome handleTcp(const EncapHeader& header, const uint8_t* data, std::size_t size, Session& session,
                    Clock::time_point now, std::vector<uint8_t>& out);
  // A datagram to the encapsulation UDP port from `from` (IPv4, host order);
  // true with the answer in `out` for ListIdentity (and ListServices), false
  // for anything else and beyond the answers allowed each second (dropped).
  bool handleUdp(const uint8_t* data, std::size_t size, uint32_t local, uint16_t local_port,
                 std::vector<uint8_t>& out, uint32_t from = 0, Clock::time_point now = Clock::now());
  // A datagram to the I/O port from `peer` (IPv4, host order). Packets of no
  // open connection, from another address than the connection's originator,
  // malformed or of the wrong size are dropped and counted.
  void consumeIo(const uint8_t* data, std::size_t size, uint32_t peer, Clock::time_point now);

  // Where and what one T->O packet goes.
  struct Produced {
    uint32_t peer = 0;
    uint16_t port = kIoPort;
  };
  enum class Produce { kSend, kTimedOut, kGone };
  // For the connection whose O->T id is `id`: when its O->T side has been
  // silent longer than its timeout, closes it (releasing what it held) and
  // answers kTimedOut; kGone when no such connection is open; else appends
  // the next T->O packet to `out` and answers kSend.
  Produce produce(uint32_t id, Clock::time_point now, std::vector<uint8_t>& out, Produced* to);
  // The T->O RPI of an open connection; zero when none.
  std::chrono::microseconds producedInterval(uint32_t id) const;
  // True when the connection whose O->T id is `id` has been silent longer
  // than its timeout at `now` (produce() would close it). The server reads
  // the O->T packets waiting in its socket before it lets produce() decide.
  bool silentPastTimeout(uint32_t id, Clock::time_point now) const;
  // Frees the registers of explicit writes whose hold has run out; the
  // server calls it every second or so.
  void expireHolds(Clock::time_point now);

  // Called with the O->T id of each connection opened, after its answer is
  // built; the server starts producing then.
  std::function<void(uint32_t id)> on_open;
  // Called with the O->T id of each connection that ends (Forward_Close, a
  // timeout, evicted), after it is gone; the server stops producing then.
  std::function<void(uint32_t id)> on_close;
  // When set, asked before a request that would change the register image
  // (an exclusive-owner Forward_Open, a Set_Attribute_Single of an output
  // assembly) with the client's address (IPv4, host order) and the request's
  // name; false refuses it with general status 0x0F (privilege violation)
  // and nothing changes. The callee counts and reports the refusal.
  std::function<bool(uint32_t peer, const char* what)> may_write;
  // When set (a writers' allow-list is in force), tells whether a client may
  // write, without counting or reporting anything. A writer's exclusive-owner
  // Forward_Open then takes the slot of a non-writer's connection when every
  // slot is taken. Unset: every client is a writer and none is evicted.
  std::function<bool(uint32_t peer)> is_writer;
  // Where the warnings go; none are given while unset.
  Warn warn;

  std::size_t openConnections() const { return connections_.size(); }
  // The open connections' originators (IPv4, host order) and O->T ids: the
  // only senders and ids whose I/O datagrams the adapter may apply.
  std::vector<std::pair<uint32_t, uint32_t>> ioSources() const;

 private:
  enum class Kind { kExclusiveOwner, kInputOnly, kListenOnly };
  struct Connection {
    Kind kind = Kind::kExclusiveOwner;
    uint32_t ot_id = 0;
    uint32_t to_id = 0;
    uint16_t serial = 0;
    uint16_t vendor = 0;
    uint32_t originator_serial = 0;
    uint32_t peer = 0;
    uint16_t port = kIoPort;
    uint16_t consumed = 0;    // O->T connection point
    uint16_t produced = 0;    // T->O assembly
    std::size_t ot_size = 0;  // sequence count, header and data
    uint32_t ot_rpi = 0;
    uint32_t to_rpi = 0;
    Clock::duration timeout{};
    Clock::time_point last_heard{};
    bool heard = false;  // an O->T packet has arrived
    uint32_t last_sequence = 0;
    bool have_count = false;  // last_count holds the count of applied data
    uint16_t last_count = 0;
    uint32_t to_sequence = 0;
    uint16_t to_count = 0;
    uint64_t order = 0;  // when it was opened, among the adapter's connections
  };

  void handleSendRRData(const EncapHeader& header, const uint8_t* data, std::size_t size,
                        const Session& session, Clock::time_point now, std::vector<uint8_t>& out);
  // Answers one message router request (appends the reply).
  void route(const uint8_t* data, std::size_t size, const Session& session, Clock::time_point now,
             bool embedded, std::vector<uint8_t>& reply);
  void identityService(const Request& request, const Path& path, std::vector<uint8_t>& reply);
  void routerService(const Request& request, const Path& path, std::vector<uint8_t>& reply);
  void assemblyService(const Request& request, const Path& path, Clock::time_point now,
                       std::vector<uint8_t>& reply);
  void forwardOpen(const Request& request, const Session& session, Clock::time_point now,
                   std::vector<uint8_t>& reply);
  void forwardClose(const Request& request, std::vector<uint8_t>& reply);
  // Checks a Forward_Open and, when it may open, fills `c`; else the
  // extended status to refuse it with. A writer's exclusive owner that finds
  // every slot taken takes one: the connection to close for it is left in
  // `evict` (connections_.end() for none).
  uint16_t admit(const ForwardOpen& fo, Connection& c, std::map<uint32_t, Connection>::iterator& evict);
  // The non-writer's connection that gives way to a writer: of the
  // originator holding the most connections, the one opened last.
  std::map<uint32_t, Connection>::iterator evictionCandidate();
  // Set_Attribute_Single of the configuration assembly with its data.
  void setConfiguration(const Request& request, std::vector<uint8_t>& reply);
  void refuse(const Request& request, const ForwardOpen& fo, uint16_t extended, std::vector<uint8_t>& reply);
  enum class End { kClosed, kTimedOut, kEvicted };
  void close(std::map<uint32_t, Connection>::iterator it, End why);
  void putIdentityItem(std::vector<uint8_t>& out, uint32_t local, uint16_t local_port) const;
  bool listCommand(const EncapHeader& header, uint32_t local, uint16_t local_port, std::vector<uint8_t>& out);
  uint16_t identityStatus() const;
  uint32_t newConnectionId();
  std::size_t connectionsFrom(uint32_t peer) const;
  bool udpAnswerAllowed(uint32_t from, Clock::time_point now);

  ExternIORunTime& image_;
  EnipStats& stats_;
  Identity identity_;
  Assemblies assemblies_;
  std::map<uint32_t, Connection> connections_;  // by O->T id
  uint64_t opened_ = 0;                         // connections opened, for Connection::order
  // Until when an explicit write holds the registers of output assembly 150
  // and 151 (index 0 and 1); a default time point when it holds none.
  Clock::time_point explicit_hold_[2]{};
  // The UDP answers of the current second, in all and by source address.
  Clock::time_point udp_window_{};
  std::size_t udp_answers_ = 0;
  std::unordered_map<uint32_t, std::size_t> udp_answers_by_source_;
  void warnOf(Warning kind, const std::string& message, const char* func, int line) const {
    if (warn) warn(kind, message, func, line);
  }
  std::vector<uint8_t> scratch_;  // assembly data, reused
  uint16_t requested_port_ = 0;   // from the request being answered; 0 for none
  uint32_t peer_ = 0;             // the client of the TCP message being answered
  // True when the client being answered may change the register image.
  bool writerAllowed(const char* what) const { return !may_write || may_write(peer_, what); }
  // admit()'s answer for a client that may not write: refused with general
  // status 0x0F, no extended status (never sent as such).
  static constexpr uint16_t kNotAWriter = 0xFFFF;
};

}  // namespace enip

}  // namespace fieldbus
