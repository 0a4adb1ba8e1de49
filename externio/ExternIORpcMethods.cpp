/*
 * Implements the XML-RPC methods that ExternIORpc::init registers. Each execute reads its
 * parameters from the paramList by position, calls ExternIORunTime or ExternIORavix, and stores
 * exactly one value in result. A missing or wrongly typed parameter makes paramList throw an
 * xmlrpc_c::fault, which ExternIORpc::dispatch counts as a refusal and answers as a fault. Other
 * exceptions reach the client as an internal-error fault, except in GetOccupyRelationship, which
 * catches them itself.
 */
#include "externio/ExternIORpcMethods.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "daemon/Logger.h"
#include "externio/ExternIORavix.h"
#include "externio/ExternIORunTime.h"

namespace EXTERN_IO_RPC_METHOD {

namespace {

// The bounds span every int, so only a missing or non-int parameter faults here, never its value.
int readInt(const xmlrpc_c::paramList& params, unsigned int position) {
  return params.getInt(position, INT_MIN, INT_MAX);
}

ExternIORunTime::IOType readKind(const xmlrpc_c::paramList& params, unsigned int position) {
  // Any 32-bit value travels on unchanged; the image refuses kinds it does not know.
  return static_cast<ExternIORunTime::IOType>(readInt(params, position));
}

}  // namespace

// Parameters are (owner, kind, index). They are read from the highest position down, so a call
// with too few parameters faults on the last position before the runtime is touched.
void OccupyInput::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int index = readInt(params, 2);
  const ExternIORunTime::IOType kind = readKind(params, 1);
  const std::string owner = params.getString(0);
  *result = xmlrpc_c::value_boolean(runtime_->occupyInput(owner, kind, index));
}

void ReleaseInput::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int index = readInt(params, 2);
  const ExternIORunTime::IOType kind = readKind(params, 1);
  const std::string owner = params.getString(0);
  // The client always gets int 0, whatever the release did.
  runtime_->releaseInput(owner, kind, index);
  *result = xmlrpc_c::value_int(0);
}

// The only parameter is the register index at position 0; its range is left to the runtime's
// getter.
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
  *result = xmlrpc_c::value_double(runtime_->getDoubleData(index));
}

// Parameters are (owner, index, value), so the value sits at position 2, unlike the getters, whose
// index is at position 0.
void SetInputBoolData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const bool value = params.getBoolean(2);
  const int index = readInt(params, 1);
  const std::string owner = params.getString(0);
  *result = xmlrpc_c::value_boolean(runtime_->setBooleanData(owner, index, value));
}

// The value may be any 32-bit int; the boolean answer is whatever setIntegerData reports.
void SetInputIntData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const int value = readInt(params, 2);
  const int index = readInt(params, 1);
  const std::string owner = params.getString(0);
  *result = xmlrpc_c::value_boolean(runtime_->setIntegerData(owner, index, value));
}

void SetInputDoubleData::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  const double value = params.getDouble(2, -DBL_MAX, DBL_MAX);
  // The reader's range test lets NaN through; it is no finite double and
  // must not reach the robot.
  if (std::isnan(value)) throw xmlrpc_c::fault("Parameter 2 is not a number", xmlrpc_c::fault::CODE_TYPE);
  const int index = readInt(params, 1);
  const std::string owner = params.getString(0);
  *result = xmlrpc_c::value_boolean(runtime_->setDoubleData(owner, index, value));
}

void IsInputInUse::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  *result = xmlrpc_c::value_boolean(ravix_->configState() == 2);
}

// Any nonzero connection state answers true.
void IsConnectController::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  *result = xmlrpc_c::value_boolean(ravix_->connectionState() != 0);
}

// Positions 0 to 5 hold the first and last bit, int and double register, in that order. The answer
// is whatever setRobotConfig reports for the six values.
void SetExternIORange::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  ExternIORanges ranges;
  ranges.bit_first = readInt(params, 0);
  ranges.bit_last = readInt(params, 1);
  ranges.int_first = readInt(params, 2);
  ranges.int_last = readInt(params, 3);
  ranges.double_first = readInt(params, 4);
  ranges.double_last = readInt(params, 5);
  *result = xmlrpc_c::value_boolean(runtime_->setRobotConfig(ranges));
}

// Parameters are ignored. Each occupation becomes a struct of type, index and owner, in the order
// the runtime lists them.
void GetOccupyRelationship::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  std::vector<xmlrpc_c::value> entries;
  try {
    for (const ExternIORunTime::OccupyRela& rela : runtime_->getOccupyRelationship()) {
      std::map<std::string, xmlrpc_c::value> entry;
      entry["type"] = xmlrpc_c::value_int(rela.type);
      entry["index"] = xmlrpc_c::value_int(rela.index);
      entry["owner"] = xmlrpc_c::value_string(rela.owner);
      entries.push_back(xmlrpc_c::value_struct(entry));
    }
    *result = xmlrpc_c::value_array(entries);
  } catch (const std::exception& e) {
    // The listing is informative only: a client gets an empty one rather than
    // a fault, and the log keeps the reason.
    Logger::getInstance()->log<Logger::ERROR>("build value has wrong %s", __func__, __LINE__, e.what());
    *result = xmlrpc_c::value_array(std::vector<xmlrpc_c::value>());
  }
}

}  // namespace EXTERN_IO_RPC_METHOD
