#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

namespace fieldbus {

class BridgeStats;
class ModbusStats;
class EnipStats;
class TraceRing;
class ExternIORunTime;
class ExternIORavix;

// The two read-only bulk methods for operators' views: the bridge's status and
// the whole register image, each in one call. They take no parameters and
// ignore any that are sent. Neither takes a lock that the exchange cycle waits
// for beyond the image's own short copies, and both build their answers
// outside every lock. Several calls may run at once on the server's
// connection threads.
}  // namespace fieldbus

namespace EXTERN_IO_RPC_METHOD {

using fieldbus::BridgeStats;
using fieldbus::EnipStats;
using fieldbus::ExternIORavix;
using fieldbus::ExternIORunTime;
using fieldbus::ModbusStats;
using fieldbus::TraceRing;

// Who may change the register image, as "getBridgeStatus" reports it.
struct WriteAccess {
  bool restricted = false;         // a writers' allow-list is in force
  uint64_t writer_networks = 0;    // entries on it
  std::string read_only_listener;  // "ADDRESS:PORT"; empty when there is none
  uint64_t writes_refused = 0;     // XML-RPC calls refused as writes
  uint64_t modbus_writes_refused = 0;
};

// "getBridgeStatus"() -> struct:
//   "linkUp" boolean (connection state not 0), "connectionState" int (0..3),
//   "configState" int (0..2), "rangesSet" boolean, "ranges" struct of the six
//   bounds "bitFirst", "bitLast", "intFirst", "intLast", "dblFirst", "dblLast"
//   (only when rangesSet), the link's diagnosis: "controller" string (the
//   "ADDRESS:PORT" the daemon connects to), "lastLinkError" string (the last
//   failure of the link, empty when none since the last connection or
//   configuration), "retrying" boolean (connecting again after a failure or a
//   loss) and "retryInMs" i8 (until the next attempt may go, 0 when not
//   retrying); the i8 counts since start "outputPackages" (every output
//   package read), "outputPackagesSkipped" (of those, read but not handed on
//   because the loop caught up to the newest), "inputPackages", "linkLosses", "reconnections",
//   "requestsRefused" (for their form), "requestsRefusedForRoom" (for want of
//   memory: see ExternIORpc::refusedForRoom()), the i8 "msSinceLastOutput" (-1 before the first output
//   package), the boolean "outputsReceived" (an output package arrived since the robot link last
//   connected; false: the output registers are not the robot's), the double "streamRateHz" (output packages
//   over the last second) and the i8 "uptimeSeconds". With the Modbus server on, also "modbus", a struct of
//   the i8 counts since start "requests" (request frames answered, exceptions included), "exceptions" (a
//   struct by exception code: "1", "2", "3", "6"), "connectionsAccepted", "connectionsEvicted",
//   "connectionsMalformed", "connectionsTimedOut" and "writesRefused". With the EtherNet/IP adapter on, also
//   "enip", a struct of i8 counts: "sessionsAccepted", "sessionsEvicted", "sessionsMalformed",
//   "sessionsTimedOut", "requests", "connectionsOpened", "connectionsClosed", "connectionsTimedOut",
//   "connectionsOpen" (now), "packetsReceived", "packetsApplied",
//   "packetsIdle", "packetsStale", "packetsSent", "packetsDropped",
//   "connectionsEvicted", "forwardCloseRefused", "sessionsRefused",
//   "udpRequestsLimited", and "forwardOpenRefused" (a struct by extended
//   status, "0x0106" and so on).
//   Always also who may write: "writersRestricted" boolean (a writers'
//   allow-list is in force), "writerNetworks" i8 (its entries; the addresses
//   themselves are not shown to every reader), "readOnlyListener" string
//   ("ADDRESS:PORT", empty without one) and "writesRefused" i8 (XML-RPC calls
//   refused because their sender may not write or came through the
//   read-only listener), and "inputTimeouts" i8 (owners that lost their
//   input registers to --input-timeout since start).
class GetBridgeStatus : public xmlrpc_c::method {
 public:
  // None of the pointers is owned. `refused_requests` answers the count of
  // requests the service refused; it is called on connection threads.
  // `modbus` is null when the Modbus server is off.
  GetBridgeStatus(ExternIORavix* ravix, ExternIORunTime* runtime, const BridgeStats* stats,
                  std::function<uint64_t()> refused_requests, const ModbusStats* modbus = nullptr,
                  const EnipStats* enip = nullptr)
      : ravix_(ravix),
        runtime_(runtime),
        stats_(stats),
        refused_requests_(std::move(refused_requests)),
        modbus_(modbus),
        enip_(enip) {}
  // Who may write, read at each call on connection threads; unset, every
  // client may and nothing was refused. Before the server runs.
  void setWriteAccess(std::function<WriteAccess()> access) { access_ = std::move(access); }
  // The count of requests refused for want of memory, read at each call;
  // unset, 0. Before the server runs.
  void setRoomRefusals(std::function<uint64_t()> refused) { refused_for_room_ = std::move(refused); }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORavix* ravix_;
  ExternIORunTime* runtime_;
  const BridgeStats* stats_;
  std::function<uint64_t()> refused_requests_;
  const ModbusStats* modbus_;
  const EnipStats* enip_;
  std::function<WriteAccess()> access_;
  std::function<uint64_t()> refused_for_room_;
};

// "getRegisterImage"() -> struct:
//   "input" and "output", each a struct {"bits": array of 128 booleans,
//   "ints": array of 48 ints, "doubles": array of 48 doubles} (inputs as
//   clients wrote them, outputs as the robot last sent them), and "owners", an
//   array of structs {"type", "index", "owner"} exactly as
//   "getOccupyRelationship" answers.
class GetRegisterImage : public xmlrpc_c::method {
 public:
  explicit GetRegisterImage(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "getTrace"(after, registers [, maxPackages]) -> struct:
//   `after` (int or i8, >= 0) is the last sequence number the caller has;
//   `registers` an array of at most kMaxRegisters names "DIRECTION.KIND.INDEX"
//   ("out.int.3", "in.bit.5", "out.double.0"); `maxPackages` (int or i8, >= 0)
//   lowers the number of packages answered, 0 answering only the bounds.
//   Answers "oldest" and "newest" (i8: the sequence numbers held when the
//   read began, 0 when nothing is), "seq" and "timeUs" (arrays of i8: each
//   package's number and its receive time on the steady clock in
//   microseconds), "skipped" (array of i8: the output packages read but
//   skipped just before each one) and "values" (one array per requested
//   register, in the order asked: booleans for bits, ints, doubles), for the
//   packages after `after`, oldest first. At most kMaxPackages packages and
//   kMaxValues values (sequence numbers, times and skipped counts included)
//   are answered, which keeps
//   the largest answer below the 512 KiB that xmlrpc-c's client reads by
//   default; the caller asks again from the last "seq".
//   Every unknown name is listed in one fault (-501), and nothing else is
//   read. Takes no lock; never delays the exchange.
class GetTrace : public xmlrpc_c::method {
 public:
  static constexpr std::size_t kMaxRegisters = 64;
  static constexpr std::size_t kMaxPackages = 2500;
  static constexpr std::size_t kMaxValues = 8000;

  // The ring is not owned.
  explicit GetTrace(const TraceRing* trace) : trace_(trace) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  const TraceRing* trace_;
};

}  // namespace EXTERN_IO_RPC_METHOD
