#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

class BridgeStats;
class ExternIORunTime;
class ExternIORavix;

// The two read-only bulk methods for operators' views: the bridge's status and
// the whole register image, each in one call. They take no parameters and
// ignore any that are sent. Neither takes a lock that the exchange cycle waits
// for beyond the image's own short copies, and both build their answers
// outside every lock. Several calls may run at once on the server's
// connection threads.
namespace EXTERN_IO_RPC_METHOD {

// "getBridgeStatus"() -> struct:
//   "linkUp" boolean (connection state not 0), "connectionState" int (0..3),
//   "configState" int (0..2), "rangesSet" boolean, "ranges" struct of the six
//   bounds "bitFirst", "bitLast", "intFirst", "intLast", "dblFirst", "dblLast"
//   (only when rangesSet), the i8 counts since start "outputPackages",
//   "inputPackages", "linkLosses", "reconnections", "requestsRefused", the i8
//   "msSinceLastOutput" (-1 before the first output package), the double
//   "streamRateHz" (output packages over the last second) and the i8
//   "uptimeSeconds".
class GetBridgeStatus : public xmlrpc_c::method {
 public:
  // None of the pointers is owned. `refused_requests` answers the count of
  // requests the service refused; it is called on connection threads.
  GetBridgeStatus(ExternIORavix* ravix, ExternIORunTime* runtime, const BridgeStats* stats,
                  std::function<uint64_t()> refused_requests)
      : ravix_(ravix), runtime_(runtime), stats_(stats), refused_requests_(std::move(refused_requests)) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORavix* ravix_;
  ExternIORunTime* runtime_;
  const BridgeStats* stats_;
  std::function<uint64_t()> refused_requests_;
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

}  // namespace EXTERN_IO_RPC_METHOD
