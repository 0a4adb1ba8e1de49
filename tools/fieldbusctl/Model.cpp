/*
 * Turns the daemon's XML-RPC answers into the plain structs of Model.h, checking each member's
 * type on the way and throwing AnswerError at the first mismatch. The helpers in the anonymous
 * namespace check a type, unwrap a struct or an array, look up a member and read a count;
 * toRegisters, toBridgeStatus, toHolders and toRegisterImage are built from them. Each step passes
 * on a longer `what` path, so a message points into the answer, e.g. "input.ints[3] is string, not
 * int". The later getBridgeStatus groups are read only when a marker member is present, so answers
 * without them still parse.
 */
#include "tools/fieldbusctl/Model.h"

#include <limits>
#include <map>
#include <string>

#include "tools/fieldbusctl/DaemonClient.h"

namespace fieldbus {

namespace fieldbusctl {
namespace {

using Struct = std::map<std::string, xmlrpc_c::value>;

// Used only in error messages; every type not listed here, such as dates or base64, comes out as
// "other type".
const char* typeName(xmlrpc_c::value::type_t type) {
  switch (type) {
    case xmlrpc_c::value::TYPE_INT:
      return "int";
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return "boolean";
    case xmlrpc_c::value::TYPE_DOUBLE:
      return "double";
    case xmlrpc_c::value::TYPE_STRING:
      return "string";
    case xmlrpc_c::value::TYPE_ARRAY:
      return "array";
    case xmlrpc_c::value::TYPE_STRUCT:
      return "struct";
    case xmlrpc_c::value::TYPE_I8:
      return "i8";
    case xmlrpc_c::value::TYPE_NIL:
      return "nil";
    default:
      return "other type";
  }
}

// The type must match exactly; nothing is converted, so an int where a double is expected throws
// "x is int, not double".
void expectType(const xmlrpc_c::value& v, xmlrpc_c::value::type_t type, const std::string& what) {
  if (v.type() != type) {
    throw AnswerError(what + " is " + typeName(v.type()) + ", not " + typeName(type));
  }
}

Struct toStruct(const xmlrpc_c::value& v, const std::string& what) {
  expectType(v, xmlrpc_c::value::TYPE_STRUCT, what);
  return xmlrpc_c::value_struct(v).cvalue();
}

// When `size` is given, a length mismatch throws, e.g. "input.bits has 127 elements, not 128";
// callers rely on this to index the result without bounds checks.
std::vector<xmlrpc_c::value> toArray(const xmlrpc_c::value& v, const std::string& what,
                                     std::optional<std::size_t> size = std::nullopt) {
  expectType(v, xmlrpc_c::value::TYPE_ARRAY, what);
  std::vector<xmlrpc_c::value> items = xmlrpc_c::value_array(v).vectorValueValue();
  if (size && items.size() != *size) {
    throw AnswerError(what + " has " + std::to_string(items.size()) + " elements, not " +
                      std::to_string(*size));
  }
  return items;
}

const xmlrpc_c::value& member(const Struct& s, const std::string& name, const std::string& what) {
  const auto it = s.find(name);
  // The message quotes the missing name after the path of the struct that lacks it.
  if (it == s.end()) throw AnswerError(what + " has no member \"" + name + "\"");
  return it->second;
}

// A count: <i8>, or <int> from a server that keeps it small.
int64_t toCount(const xmlrpc_c::value& v, const std::string& what) {
  if (v.type() == xmlrpc_c::value::TYPE_I8) return xmlrpc_c::value_i8(v).cvalue();
  if (v.type() == xmlrpc_c::value::TYPE_INT) return xmlrpc_c::value_int(v).cvalue();
  // An int is accepted too, yet the message names only i8 as the expected type.
  throw AnswerError(what + " is " + typeName(v.type()) + ", not i8");
}

Registers toRegisters(const xmlrpc_c::value& v, const std::string& what) {
  const Struct s = toStruct(v, what);
  Registers r;
  const auto bits = toArray(member(s, "bits", what), what + ".bits", kBitCount);
  for (int i = 0; i < kBitCount; ++i) r.bits[i] = toBool(bits[i], what + ".bits[" + std::to_string(i) + "]");
  const auto ints = toArray(member(s, "ints", what), what + ".ints", kIntCount);
  for (int i = 0; i < kIntCount; ++i) r.ints[i] = toInt(ints[i], what + ".ints[" + std::to_string(i) + "]");
  const auto doubles = toArray(member(s, "doubles", what), what + ".doubles", kDoubleCount);
  for (int i = 0; i < kDoubleCount; ++i) {
    r.doubles[i] = toDouble(doubles[i], what + ".doubles[" + std::to_string(i) + "]");
  }
  return r;
}

}  // namespace

// Other numbers do not throw: 7 gives "kind 7", so a holder of an unexpected type can still be
// printed.
std::string kindName(int kind) {
  switch (kind) {
    case 0:
      return "bit";
    case 1:
      return "int";
    case 2:
      return "double";
    default:
      return "kind " + std::to_string(kind);
  }
}

// Matches exactly and is case-sensitive, so "Bit", "00" or " 1" give nothing.
std::optional<Kind> parseKind(std::string_view text) {
  if (text == "bit" || text == "0") return Kind::kBit;
  if (text == "int" || text == "1") return Kind::kInt;
  if (text == "double" || text == "2") return Kind::kDouble;
  return std::nullopt;
}

bool toBool(const xmlrpc_c::value& v, const std::string& what) {
  expectType(v, xmlrpc_c::value::TYPE_BOOLEAN, what);
  return xmlrpc_c::value_boolean(v).cvalue();
}

int toInt(const xmlrpc_c::value& v, const std::string& what) {
  expectType(v, xmlrpc_c::value::TYPE_INT, what);
  return xmlrpc_c::value_int(v).cvalue();
}

double toDouble(const xmlrpc_c::value& v, const std::string& what) {
  // The daemon carries a register holding NaN or an infinity, which XML-RPC
  // cannot, as one of these strings.
  if (v.type() == xmlrpc_c::value::TYPE_STRING) {
    const std::string text = xmlrpc_c::value_string(v);
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  // Any other string, like "nan", falls through to here and throws "is string, not double".
  expectType(v, xmlrpc_c::value::TYPE_DOUBLE, what);
  return xmlrpc_c::value_double(v).cvalue();
}

// Every member before "writersRestricted" is required; a missing one throws naming the answer, and
// a wrongly typed one throws naming the bare member.
BridgeStatus toBridgeStatus(const xmlrpc_c::value& answer) {
  const std::string what = "getBridgeStatus answer";
  const Struct s = toStruct(answer, what);
  const auto get = [&](const std::string& name) -> const xmlrpc_c::value& { return member(s, name, what); };
  BridgeStatus b;
  b.link_up = toBool(get("linkUp"), "linkUp");
  b.connection_state = toInt(get("connectionState"), "connectionState");
  b.config_state = toInt(get("configState"), "configState");
  // "ranges" is read only when "rangesSet" is true; otherwise it may be absent and b.ranges stays
  // empty.
  if (toBool(get("rangesSet"), "rangesSet")) {
    const Struct r = toStruct(get("ranges"), "ranges");
    const auto bound = [&](const std::string& name) {
      return toInt(member(r, name, "ranges"), "ranges." + name);
    };
    // Positional initialisation, so the order here must follow the field order of Ranges.
    b.ranges = Ranges{bound("bitFirst"), bound("bitLast"),  bound("intFirst"),
                      bound("intLast"),  bound("dblFirst"), bound("dblLast")};
  }
  b.output_packages = toCount(get("outputPackages"), "outputPackages");
  b.input_packages = toCount(get("inputPackages"), "inputPackages");
  b.link_losses = toCount(get("linkLosses"), "linkLosses");
  b.reconnections = toCount(get("reconnections"), "reconnections");
  b.requests_refused = toCount(get("requestsRefused"), "requestsRefused");
  b.ms_since_last_output = toCount(get("msSinceLastOutput"), "msSinceLastOutput");
  b.stream_rate_hz = toDouble(get("streamRateHz"), "streamRateHz");
  b.uptime_seconds = toCount(get("uptimeSeconds"), "uptimeSeconds");
  // "writersRestricted" marks the write-access group: once it is present, "writerNetworks",
  // "readOnlyListener" and "writesRefused" are required, while "modbus", and "writesRefused"
  // inside it, stay optional.
  if (s.count("writersRestricted") != 0) {
    WriteAccess a;
    a.restricted = toBool(get("writersRestricted"), "writersRestricted");
    a.writer_networks = toCount(get("writerNetworks"), "writerNetworks");
    const xmlrpc_c::value& listener = get("readOnlyListener");
    expectType(listener, xmlrpc_c::value::TYPE_STRING, "readOnlyListener");
    a.read_only_listener = xmlrpc_c::value_string(listener).cvalue();
    a.writes_refused = toCount(get("writesRefused"), "writesRefused");
    const auto modbus = s.find("modbus");
    if (modbus != s.end()) {
      const Struct m = toStruct(modbus->second, "modbus");
      if (m.count("writesRefused") != 0) {
        a.modbus_writes_refused = toCount(member(m, "writesRefused", "modbus"), "modbus.writesRefused");
      }
    }
    b.access = a;
  }
  // "controller" marks the diagnosis group, which then requires "lastLinkError", "retrying" and
  // "retryInMs".
  if (s.count("controller") != 0) {
    LinkDiagnosis d;
    const auto text = [&](const std::string& name) {
      const xmlrpc_c::value& v = get(name);
      expectType(v, xmlrpc_c::value::TYPE_STRING, name);
      return xmlrpc_c::value_string(v).cvalue();
    };
    d.controller = text("controller");
    d.last_error = text("lastLinkError");
    d.retrying = toBool(get("retrying"), "retrying");
    d.retry_in_ms = toCount(get("retryInMs"), "retryInMs");
    b.diagnosis = d;
  }
  if (s.count("outputPackagesSkipped") != 0) {
    b.output_packages_skipped = toCount(get("outputPackagesSkipped"), "outputPackagesSkipped");
  }
  return b;
}

// Any length is accepted, the empty array included; "type" must be an int but is not checked
// against the three kinds.
std::vector<Holder> toHolders(const xmlrpc_c::value& answer, const std::string& what) {
  std::vector<Holder> holders;
  const auto items = toArray(answer, what);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string item = what + "[" + std::to_string(i) + "]";
    const Struct s = toStruct(items[i], item);
    Holder h;
    h.type = toInt(member(s, "type", item), item + ".type");
    h.index = toInt(member(s, "index", item), item + ".index");
    const xmlrpc_c::value& owner = member(s, "owner", item);
    expectType(owner, xmlrpc_c::value::TYPE_STRING, item + ".owner");
    h.owner = xmlrpc_c::value_string(owner).cvalue();
    holders.push_back(std::move(h));
  }
  return holders;
}

// Requires "input", "output" and "owners"; register errors are named from "input" or "output",
// without the answer's name in front.
RegisterImage toRegisterImage(const xmlrpc_c::value& answer) {
  const std::string what = "getRegisterImage answer";
  const Struct s = toStruct(answer, what);
  RegisterImage image;
  image.input = toRegisters(member(s, "input", what), "input");
  image.output = toRegisters(member(s, "output", what), "output");
  image.owners = toHolders(member(s, "owners", what), "owners");
  return image;
}

}  // namespace fieldbusctl

}  // namespace fieldbus
