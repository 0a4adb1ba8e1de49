#pragma once

#include <cstdint>
#include <string>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

namespace fieldbus {

class ExternIORunTime;
class ExternIORavix;

// The twelve XML-RPC methods. Each holds one component it does not own and
// keeps no state between calls, so several calls may run at once on the
// server's connection threads. Every method reads all its parameters before
// it calls the component: a missing parameter, one of another type, a double
// that is not finite or an owner name that is empty or longer than
// ExternIORunTime::kMaxOwnerBytes makes the reader throw xmlrpc_c::fault
// (code -501) and nothing changes. Surplus parameters are ignored. An index
// outside the register count throws the image's std::out_of_range, whose
// text says which index and which bounds.
//
// The owner names the daemon's Modbus server and EtherNet/IP adapter hold
// registers under are reserved: a call naming one is refused (code -507)
// and nothing changes.
constexpr const char* kReservedOwners[] = {"modbus", "enip"};
}  // namespace fieldbus

// The method classes keep the top-level namespace they are known by.
namespace EXTERN_IO_RPC_METHOD {

using fieldbus::ExternIORavix;
using fieldbus::ExternIORunTime;

// "occupyInput"(owner, kind, index) -> boolean: the register is held by owner.
class OccupyInput : public xmlrpc_c::method {
 public:
  explicit OccupyInput(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "releaseInput"(owner, kind, index) -> int 0, whatever the image did.
class ReleaseInput : public xmlrpc_c::method {
 public:
  explicit ReleaseInput(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "getOutputBoolData"(index) -> boolean: the robot's output bit register.
class GetOutputBoolData : public xmlrpc_c::method {
 public:
  explicit GetOutputBoolData(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "getOutputIntData"(index) -> int: the robot's output integer register.
class GetOutputIntData : public xmlrpc_c::method {
 public:
  explicit GetOutputIntData(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "getOutputDoubleData"(index) -> double: the robot's output double register.
class GetOutputDoubleData : public xmlrpc_c::method {
 public:
  explicit GetOutputDoubleData(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "setInputBoolData"(owner, index, boolean) -> boolean: value written.
class SetInputBoolData : public xmlrpc_c::method {
 public:
  explicit SetInputBoolData(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "setInputIntData"(owner, index, int) -> boolean: value written.
class SetInputIntData : public xmlrpc_c::method {
 public:
  explicit SetInputIntData(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "setInputDoubleData"(owner, index, double) -> boolean: value written.
class SetInputDoubleData : public xmlrpc_c::method {
 public:
  explicit SetInputDoubleData(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// "isInputInUse"() -> boolean: the robot link's last recipe configuration
// failed (configuration state 2).
class IsInputInUse : public xmlrpc_c::method {
 public:
  explicit IsInputInUse(ExternIORavix* ravix) : ravix_(ravix) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORavix* ravix_;
};

// "isConnectController"() -> boolean: the robot link has connected at least
// once (connection state not 0).
class IsConnectController : public xmlrpc_c::method {
 public:
  explicit IsConnectController(ExternIORavix* ravix) : ravix_(ravix) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORavix* ravix_;
};

// "setExternIORange"(bit first, bit last, int first, int last, double first,
// double last) -> boolean: ranges accepted (once per process run).
class SetExternIORange : public xmlrpc_c::method {
 public:
  explicit SetExternIORange(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

// One entry of an owner listing, the struct {"type", "index", "owner"}, as
// "getOccupyRelationship" and "getRegisterImage" both answer it. The owner
// name goes out byte for byte (carriage returns included), so that a client
// releases the register with the name it reads.
xmlrpc_c::value occupyEntry(int32_t type, int32_t index, const std::string& owner);

// "getOccupyRelationship"() -> array of structs {"type", "index", "owner"},
// one for each occupied input register in the image's order. Never a fault:
// when building the answer fails, the failure is logged and the answer is an
// empty array.
class GetOccupyRelationship : public xmlrpc_c::method {
 public:
  explicit GetOccupyRelationship(ExternIORunTime* runtime) : runtime_(runtime) {}
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

 private:
  ExternIORunTime* runtime_;
};

}  // namespace EXTERN_IO_RPC_METHOD
