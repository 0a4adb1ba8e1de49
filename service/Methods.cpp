#include "service/Methods.h"

#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "log/Logger.h"
#include "wire/XmlRpcWriter.h"

namespace EXTERN_IO_RPC_METHOD {

using namespace fieldbus;

namespace {

// The readers below answer a missing parameter or one of another XML-RPC type
// with fault -501 (xmlrpc_c::fault::CODE_TYPE), before any component is
// called.
[[noreturn]] void badParameter(unsigned int position, const std::string& what) {
  throw xmlrpc_c::fault("parameter " + std::to_string(position) + " " + what, xmlrpc_c::fault::CODE_TYPE);
}

xmlrpc_c::value readParam(const xmlrpc_c::paramList& params, unsigned int position,
                          xmlrpc_c::value::type_t type, const char* type_name) {
  if (position >= params.size()) badParameter(position, std::string("(") + type_name + ") is missing");
  const xmlrpc_c::value param = params[position];
  if (param.type() != type) badParameter(position, std::string("must be ") + type_name);
  return param;
}

int readInt(const xmlrpc_c::paramList& params, unsigned int position) {
  // Any 32-bit value is accepted; the image decides what it means.
  return xmlrpc_c::value_int(readParam(params, position, xmlrpc_c::value::TYPE_INT, "an int"));
}

bool readBool(const xmlrpc_c::paramList& params, unsigned int position) {
  return xmlrpc_c::value_boolean(readParam(params, position, xmlrpc_c::value::TYPE_BOOLEAN, "a boolean"));
}

double readDouble(const xmlrpc_c::paramList& params, unsigned int position) {
  const double value =
      xmlrpc_c::value_double(readParam(params, position, xmlrpc_c::value::TYPE_DOUBLE, "a double"));
  // The reader takes no NaN or infinity; a value from elsewhere is checked too,
  // since neither may reach the robot.
  if (!std::isfinite(value)) badParameter(position, "must be a finite double");
  return value;
}

std::string readOwner(const xmlrpc_c::paramList& params, unsigned int position) {
  const std::string owner =
      xmlrpc_c::value_string(readParam(params, position, xmlrpc_c::value::TYPE_STRING, "a string"));
  if (owner.size() > ExternIORunTime::kMaxOwnerBytes) {
    badParameter(position,
                 "(owner name) is longer than " + std::to_string(ExternIORunTime::kMaxOwnerBytes) + " bytes");
  }
  // Refused before the image is asked, so the answer says why rather than a
  // bare false.
  if (owner.empty())
    badParameter(position, "(owner name) is empty; name the client that holds the registers");
  // The names under which the Modbus server and the EtherNet/IP adapter
  // hold registers: a call under one would write or free what a PLC's
  // connection holds.
  for (const char* reserved : kReservedOwners) {
    if (owner == reserved) {
      throw xmlrpc_c::fault("parameter " + std::to_string(position) + " (owner name) '" + owner +
                                "' is reserved for the daemon's own " +
                                (owner == "modbus" ? "Modbus server" : "EtherNet/IP adapter") +
                                "; nothing was done",
                            xmlrpc_c::fault::CODE_REQUEST_REFUSED);
    }
  }
  return owner;
}

ExternIORunTime::IOType readKind(const xmlrpc_c::paramList& params, unsigned int position) {
  // Any 32-bit value travels on unchanged; the image refuses kinds it does not know.
  return static_cast<ExternIORunTime::IOType>(readInt(params, position));
}

}  // namespace

void OccupyInput::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int index = readInt(params, 2);
  const ExternIORunTime::IOType kind = readKind(params, 1);
  const std::string owner = readOwner(params, 0);
  *result = xmlrpc_c::value_boolean(runtime_->occupyInput(owner, kind, index));
}

void ReleaseInput::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int index = readInt(params, 2);
  const ExternIORunTime::IOType kind = readKind(params, 1);
  const std::string owner = readOwner(params, 0);
  runtime_->releaseInput(owner, kind, index);
  *result = xmlrpc_c::value_int(0);
}

void GetOutputBoolData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int index = readInt(params, 0);
  *result = xmlrpc_c::value_boolean(runtime_->getBooleanData(index));
}

void GetOutputIntData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int index = readInt(params, 0);
  *result = xmlrpc_c::value_int(runtime_->getIntegerData(index));
}

void GetOutputDoubleData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int index = readInt(params, 0);
  const double value = runtime_->getDoubleData(index);
  if (!std::isfinite(value)) {
    // Not the caller's fault: answered as a fault that names the register,
    // not counted as a refused request.
    throw std::runtime_error("double output register " + std::to_string(index) + " holds " +
                             (std::isnan(value) ? "NaN"
                              : value > 0       ? "Infinity"
                                                : "-Infinity") +
                             ", which XML-RPC cannot carry");
  }
  *result = xmlrpc_c::value_double(value);
}

void SetInputBoolData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const bool value = readBool(params, 2);
  const int index = readInt(params, 1);
  const std::string owner = readOwner(params, 0);
  *result = xmlrpc_c::value_boolean(runtime_->setBooleanData(owner, index, value));
}

void SetInputIntData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int value = readInt(params, 2);
  const int index = readInt(params, 1);
  const std::string owner = readOwner(params, 0);
  *result = xmlrpc_c::value_boolean(runtime_->setIntegerData(owner, index, value));
}

void SetInputDoubleData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const double value = readDouble(params, 2);
  const int index = readInt(params, 1);
  const std::string owner = readOwner(params, 0);
  *result = xmlrpc_c::value_boolean(runtime_->setDoubleData(owner, index, value));
}

void IsInputInUse::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  *result = xmlrpc_c::value_boolean(ravix_->configState() == ExternIORavix::kConfigFailed);
}

void IsConnectController::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  *result = xmlrpc_c::value_boolean(ravix_->connectionState() != ExternIORavix::kDisconnected);
}

void SetExternIORange::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  RegisterRanges ranges;
  ranges.bit_first = readInt(params, 0);
  ranges.bit_last = readInt(params, 1);
  ranges.int_first = readInt(params, 2);
  ranges.int_last = readInt(params, 3);
  ranges.double_first = readInt(params, 4);
  ranges.double_last = readInt(params, 5);
  const bool accepted = runtime_->setRobotConfig(ranges);
  const int health_bit = runtime_->failSafe().health_bit;
  RegisterRanges in_force;
  if (!accepted && health_bit >= 0 && !runtime_->getRanges(&in_force) &&
      (health_bit < ranges.bit_first || health_bit > ranges.bit_last)) {
    // Otherwise a client could not tell why valid ranges are refused.
    Logger::getInstance()->log<Logger::WARNING>(
        "setExternIORange refused: the bit range %s..%s leaves out the health bit %s (option --health-bit)",
        __func__, __LINE__, std::to_string(ranges.bit_first).c_str(), std::to_string(ranges.bit_last).c_str(),
        std::to_string(health_bit).c_str());
  }
  *result = xmlrpc_c::value_boolean(accepted);
}

xmlrpc_c::value occupyEntry(int32_t type, int32_t index, const std::string& owner) {
  const std::map<std::string, xmlrpc_c::value> entry{
      {"type", xmlrpc_c::value_int(type)},
      {"index", xmlrpc_c::value_int(index)},
      {"owner", xmlrpc_wire::exactString(owner)},
  };
  return xmlrpc_c::value_struct(entry);
}

void GetOccupyRelationship::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  // The image holds its input lock only while it copies the listing out; the
  // answer is built and written without it.
  std::vector<xmlrpc_c::value> entries;
  try {
    for (const ExternIORunTime::OccupyRela& rela : runtime_->getOccupyRelationship()) {
      entries.push_back(occupyEntry(rela.type, rela.index, rela.owner));
    }
  } catch (const std::exception& e) {
    // The listing is informative only: a client gets an empty one rather than
    // a fault, and the log keeps the reason.
    Logger::getInstance()->log<Logger::ERROR>("build value has wrong %s", __func__, __LINE__, e.what());
    entries.clear();
  }
  *result = xmlrpc_c::value_array(entries);
}

}  // namespace EXTERN_IO_RPC_METHOD
