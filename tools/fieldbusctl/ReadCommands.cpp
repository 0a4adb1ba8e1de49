// The commands that only read: the status, the live view, the recording, one
// register, the holders, and the Modbus map (which needs no daemon).

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "modbus/ModbusMap.h"
#include "tools/fieldbusctl/CommandHandlers.h"
#include "tools/fieldbusctl/CommandLine.h"
#include "tools/fieldbusctl/Commands.h"
#include "tools/fieldbusctl/DaemonClient.h"
#include "tools/fieldbusctl/JsonWriter.h"
#include "tools/fieldbusctl/Model.h"
#include "tools/fieldbusctl/Output.h"
#include "tools/fieldbusctl/Record.h"
#include "tools/fieldbusctl/Watch.h"

namespace fieldbus {

namespace fieldbusctl {

// Returns kExitOk only when the link is up, so scripts can test the link through the exit code
// alone.
int cmdStatus(const Invocation& call) {
  const Options& o = call.options;
  DaemonClient& client = *call.client;
  std::ostream& out = call.out;
  expectArgs(o, 0);
  const xmlrpc_c::value answer = client.call("getBridgeStatus");
  // Parsed even with --json, so a malformed answer throws before anything is printed and the exit
  // code still follows linkUp.
  const BridgeStatus status = toBridgeStatus(answer);
  out << (o.json ? statusJson(answer) : statusText(status));
  return status.link_up ? kExitOk : kExitNo;
}

int cmdWatch(const Invocation& call) {
  expectArgs(call.options, 0);
  return runWatch(*call.client, std::chrono::milliseconds(call.options.interval_ms), call.err);
}

// words[0] is the command's own name; the rest are register names, and all of them are checked
// before the daemon is called.
int cmdRecord(const Invocation& call) {
  const Options& o = call.options;
  DaemonClient& client = *call.client;
  std::ostream& out = call.out;
  std::ostream& err = call.err;
  const std::vector<std::string> names(o.words.begin() + 1, o.words.end());
  if (names.empty()) {
    throw UsageError("record needs at least one REGISTER\nusage: " + synopsisOf(*findCommand("record")));
  }
  if (names.size() > kMaxTraceRegisters) {
    throw UsageError("record takes at most " + std::to_string(kMaxTraceRegisters) + " registers");
  }
  for (const std::string& name : names) {
    if (!isTraceRegister(name)) {
      throw UsageError("REGISTER must be DIRECTION.KIND.INDEX (out.int.3, in.bit.5, out.double.0), not \"" +
                       printable(name) + "\"");
    }
  }
  // Without --output the rows go to standard output and the summary to err.
  if (!o.output) return runRecord(client, names, o.seconds, out, err);
  // An existing file is truncated, not appended to.
  std::ofstream file(*o.output, std::ios::out | std::ios::trunc);
  if (!file) {
    err << "fieldbusctl: cannot write " << printable(*o.output) << "\n";
    return kExitNo;
  }
  const int status = runRecord(client, names, o.seconds, file, err);
  // Closed and checked here, so that a write that fails only while the last buffer is flushed is
  // still reported.
  file.close();
  if (!file) {
    err << "fieldbusctl: writing " << printable(*o.output) << " failed\n";
    return kExitNo;
  }
  return status;
}

// Expects DIRECTION KIND INDEX in words[1..3]; kindArg and indexArg read the last two.
int cmdGet(const Invocation& call) {
  const Options& o = call.options;
  DaemonClient& client = *call.client;
  std::ostream& out = call.out;
  expectArgs(o, 3);
  const std::string& direction = o.words[1];
  if (direction != "out" && direction != "in") {
    throw UsageError("the direction must be out or in, not \"" + printable(direction) + "\"");
  }
  const Kind kind = kindArg(o.words[2]);
  const int index = indexArg(o.words[3], kind);
  xmlrpc_c::value value;
  if (direction == "out") {
    // Indexed by the number of Kind, so the order must stay bit, int, double; kTypes below follows
    // the same order.
    static const char* const kMethods[] = {"getOutputBoolData", "getOutputIntData", "getOutputDoubleData"};
    const char* method = kMethods[static_cast<int>(kind)];
    xmlrpc_c::paramList params;
    params.add(xmlrpc_c::value_int(index));
    value = client.call(method, params);
    static const xmlrpc_c::value::type_t kTypes[] = {xmlrpc_c::value::TYPE_BOOLEAN, xmlrpc_c::value::TYPE_INT,
                                                     xmlrpc_c::value::TYPE_DOUBLE};
    // The type is checked because the value is later unwrapped by kind, both for JSON and for
    // text.
    if (value.type() != kTypes[static_cast<int>(kind)]) {
      throw AnswerError(std::string(method) + " answered a value of another type");
    }
  } else {
    // Input registers are read from the whole register image, from which only the one asked for is
    // picked.
    const RegisterImage image = toRegisterImage(client.call("getRegisterImage"));
    if (kind == Kind::kBit) value = xmlrpc_c::value_boolean(image.input.bits[index]);
    if (kind == Kind::kInt) value = xmlrpc_c::value_int(image.input.ints[index]);
    if (kind == Kind::kDouble) value = xmlrpc_c::value_double(image.input.doubles[index]);
  }
  if (o.json) {
    JsonWriter j;
    j.beginObject().key("direction").value(direction).key("kind").value(kindName(static_cast<int>(kind)));
    j.key("index").value(index).key("value");
    // Exactly one of these matches, since kind is one of the three values of Kind.
    if (kind == Kind::kBit) j.value(xmlrpc_c::value_boolean(value).cvalue());
    if (kind == Kind::kInt) j.value(xmlrpc_c::value_int(value).cvalue());
    if (kind == Kind::kDouble) j.value(xmlrpc_c::value_double(value).cvalue());
    j.endObject();
    out << j.text() << "\n";
  } else {
    out << valueText(value) << "\n";
  }
  return kExitOk;
}

int cmdOwners(const Invocation& call) {
  const Options& o = call.options;
  DaemonClient& client = *call.client;
  std::ostream& out = call.out;
  expectArgs(o, 0);
  const auto holders = toHolders(client.call("getOccupyRelationship"), "getOccupyRelationship answer");
  out << (o.json ? holdersJson(holders) : holdersText(holders));
  return kExitOk;
}

// Uses no daemon: the table comes from modbus::kMap compiled into the tool.
int cmdModbusMap(const Invocation& call) {
  const Options& o = call.options;
  std::ostream& out = call.out;
  expectArgs(o, 0);
  out << "Modbus TCP: any unit id; writes act for the owner \"" << modbus::kOwner
      << "\" (free -> taken, held by another -> exception 2).\n"
      << "Integers: 2 registers, doubles: 4 (IEEE 754), most significant word first.\n\n";
  constexpr int kTableWidth = 19;
  constexpr int kFunctionWidth = 15;
  constexpr int kAddressWidth = 11;
  // Pads to `width`, or to one past the text when it is as long or longer, so columns are always
  // at least one space apart: "table" becomes 19 characters, a 20-character text 21.
  auto pad = [](std::string text, int width) {
    text.resize(std::max<std::size_t>(text.size() + 1, static_cast<std::size_t>(width)), ' ');
    return text;
  };
  out << pad("table", kTableWidth) << pad("functions", kFunctionWidth) << pad("addresses", kAddressWidth)
      << "registers\n";
  for (const modbus::MapRow& row : modbus::kMap) {
    const std::string addresses = row.first == row.last
                                      ? std::to_string(row.first)
                                      : std::to_string(row.first) + "-" + std::to_string(row.last);
    out << pad(row.table, kTableWidth) << pad(row.functions, kFunctionWidth) << pad(addresses, kAddressWidth)
        << row.register_image << "\n";
  }
  return kExitOk;
}

}  // namespace fieldbusctl

}  // namespace fieldbus
