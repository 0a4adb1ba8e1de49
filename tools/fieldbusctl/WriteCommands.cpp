// The commands that change the input side: the ranges, holding and freeing a
// register, and writing one.

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/fieldbusctl/CommandHandlers.h"
#include "tools/fieldbusctl/CommandLine.h"
#include "tools/fieldbusctl/Commands.h"
#include "tools/fieldbusctl/DaemonClient.h"
#include "tools/fieldbusctl/Model.h"
#include "tools/fieldbusctl/Output.h"

namespace fieldbus {

namespace fieldbusctl {

namespace {

// Parameters in the order owner, kind as an int, index, shared by "occupyInput" and
// "releaseInput".
xmlrpc_c::paramList ownerKindIndex(const std::string& owner, Kind kind, int index) {
  xmlrpc_c::paramList params;
  params.add(ownerArg(owner));
  params.add(xmlrpc_c::value_int(static_cast<int>(kind)));
  params.add(xmlrpc_c::value_int(index));
  return params;
}

// The holder of one input register, or nothing when no one holds it.
std::optional<std::string> holderOf(DaemonClient& client, Kind kind, int index) {
  // Reads the whole holder list on every call and returns the first entry whose type and index
  // match.
  const std::vector<Holder> holders =
      toHolders(client.call("getOccupyRelationship", xmlrpc_c::paramList()), "getOccupyRelationship answer");
  for (const Holder& h : holders) {
    if (h.type == static_cast<int>(kind) && h.index == index) return h.owner;
  }
  return std::nullopt;
}

}  // namespace

int cmdRanges(const Invocation& call) {
  const Options& o = call.options;
  DaemonClient& client = *call.client;
  std::ostream& out = call.out;
  std::ostream& err = call.err;
  // Expects six words after the command: the first and last index for bits, ints and doubles.
  expectArgs(o, 6);
  static const char* const kNames[] = {"BITFIRST", "BITLAST", "INTFIRST", "INTLAST", "DBLFIRST", "DBLLAST"};
  xmlrpc_c::paramList params;
  for (int i = 0; i < 6; ++i) {
    // Each word is parsed into the int32 range; the daemon decides whether the ranges are valid,
    // and a refusal is answered with false.
    params.add(xmlrpc_c::value_int(parseInt(o.words[1 + i], kNames[i], std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max())));
  }
  if (!toBool(client.call("setExternIORange", params), "setExternIORange answer")) {
    err << "fieldbusctl: the daemon refused the ranges: they are accepted once per daemon run and need\n"
           "0 <= first <= last <= 127 for bits and <= 47 for ints and doubles\n";
    return kExitNo;
  }
  // Echoes the words as typed, not the parsed values.
  out << "ranges set: bits " << o.words[1] << ".." << o.words[2] << ", ints " << o.words[3] << ".."
      << o.words[4] << ", doubles " << o.words[5] << ".." << o.words[6] << "\n";
  return kExitOk;
}

int cmdOccupy(const Invocation& call) {
  const Options& o = call.options;
  DaemonClient& client = *call.client;
  std::ostream& out = call.out;
  std::ostream& err = call.err;
  expectArgs(o, 3);
  // The kind is parsed before the index, because indexArg checks the index against the kind.
  const Kind kind = kindArg(o.words[2]);
  const int index = indexArg(o.words[3], kind);
  const std::string where = kindName(static_cast<int>(kind)) + " " + std::to_string(index);
  // A false answer is reported as a refusal with exit status kExitNo rather than thrown as an
  // error.
  if (!toBool(client.call("occupyInput", ownerKindIndex(o.words[1], kind, index)), "occupyInput answer")) {
    err << "fieldbusctl: the daemon refused to let " << printable(o.words[1]) << " hold " << where
        << ": no ranges yet, outside the ranges, or held by another owner (see fieldbusctl owners)\n";
    return kExitNo;
  }
  out << printable(o.words[1]) << " holds " << where << "\n";
  return kExitOk;
}

// "releaseInput" answers 0 whether or not the owner held the register, so
// the holders are read before and after to tell the operator what happened.
int cmdRelease(const Invocation& call) {
  const Options& o = call.options;
  DaemonClient& client = *call.client;
  std::ostream& out = call.out;
  std::ostream& err = call.err;
  expectArgs(o, 3);
  const std::string& owner = o.words[1];
  const Kind kind = kindArg(o.words[2]);
  const int index = indexArg(o.words[3], kind);
  const xmlrpc_c::paramList params = ownerKindIndex(owner, kind, index);
  const std::string where = kindName(static_cast<int>(kind)) + " " + std::to_string(index);
  // The comparison is false both when no one holds the register and when another owner holds it,
  // and the message says which.
  const std::optional<std::string> before = holderOf(client, kind, index);
  if (before != owner) {
    err << "fieldbusctl: " << where << " not released: " << printable(owner) << " does not hold it ("
        << (before ? "held by " + printable(*before) : std::string("no one holds it")) << ")\n";
    return kExitNo;
  }
  // The answer's value is not used; toInt only requires that the answer is an int.
  toInt(client.call("releaseInput", params), "releaseInput answer");
  const std::optional<std::string> after = holderOf(client, kind, index);
  // If the owner still holds the register after the call, the release is reported as failed.
  if (after == owner) {
    err << "fieldbusctl: " << where << " not released: " << printable(owner) << " still holds it\n";
    return kExitNo;
  }
  out << where << " released by " << printable(owner) << "\n";
  return kExitOk;
}

int cmdSet(const Invocation& call) {
  const Options& o = call.options;
  DaemonClient& client = *call.client;
  std::ostream& out = call.out;
  std::ostream& err = call.err;
  expectArgs(o, 4);
  const std::string& owner = o.words[1];
  const Kind kind = kindArg(o.words[2]);
  const int index = indexArg(o.words[3], kind);
  const std::string& text = o.words[4];
  xmlrpc_c::paramList params;
  params.add(ownerArg(owner));
  // No kind is sent; the method name chosen below selects the register kind.
  params.add(xmlrpc_c::value_int(index));
  const char* method = nullptr;
  if (kind == Kind::kBit) {
    method = "setInputBoolData";
    // Only these four spellings are accepted for a bit.
    if (text == "1" || text == "true") {
      params.add(xmlrpc_c::value_boolean(true));
    } else if (text == "0" || text == "false") {
      params.add(xmlrpc_c::value_boolean(false));
    } else {
      throw UsageError("VALUE of a bit must be 0, 1, true or false, not \"" + printable(text) + "\"");
    }
  } else if (kind == Kind::kInt) {
    method = "setInputIntData";
    params.add(
        xmlrpc_c::value_int(parseInt(text, "VALUE of an int register", std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max())));
  } else {
    method = "setInputDoubleData";
    double value = 0;
    // Requires the whole word to parse: "1e-3" is accepted, but "1x", " 1" and "" are rejected.
    // "inf" and "nan" parse, and are then rejected by the finiteness check.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value)) {
      throw UsageError("VALUE of a double register must be a finite number, not \"" + printable(text) + "\"");
    }
    params.add(xmlrpc_c::value_double(value));
  }
  const std::string where = kindName(static_cast<int>(kind)) + " " + std::to_string(index);
  if (!toBool(client.call(method, params), std::string(method) + " answer")) {
    err << "fieldbusctl: the daemon refused the write: " << where << " is not held by " << printable(owner)
        << " (see fieldbusctl owners)\n";
    return kExitNo;
  }
  // Prints the value as sent, taken from the third parameter, not the word as typed.
  out << where << " = " << valueText(params[2]) << "\n";
  return kExitOk;
}

}  // namespace fieldbusctl

}  // namespace fieldbus
