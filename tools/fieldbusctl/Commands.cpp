#include "tools/fieldbusctl/Commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>

#include "modbus/ModbusMap.h"
#include "tools/fieldbusctl/DaemonClient.h"
#include "tools/fieldbusctl/JsonWriter.h"
#include "tools/fieldbusctl/Model.h"
#include "tools/fieldbusctl/Output.h"
#include "tools/fieldbusctl/Record.h"
#include "tools/fieldbusctl/Watch.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbusctl {
namespace {

constexpr const char* kUsage =
    "usage: fieldbusctl [--url URL | [--host HOST] [--port PORT]] [--timeout MS] COMMAND [ARGS] [--json]\n"
    "\n"
    "Talks to the fieldbus daemon's XML-RPC service: at URL\n"
    "(http://HOST[:PORT][/PATH], port 9602 and path /RPC2 unless given), else at\n"
    "--host and --port, else at the URL in the environment variable FIELDBUSCTL_URL,\n"
    "else at http://127.0.0.1:9602/RPC2.\n"
    "\n"
    "commands:\n"
    "  status                          the bridge's status; exit 0 link up, 1 down, 2 unreachable\n"
    "  watch [--interval MS]           live view of the link and of every register (q quits)\n"
    "  record [--seconds S] [--output FILE] REGISTER...\n"
    "                                  every package's registers as CSV (out.int.3, in.bit.5)\n"
    "  get out|in bit|int|double INDEX one register: out = from the robot, in = to the robot\n"
    "  ranges BITFIRST BITLAST INTFIRST INTLAST DBLFIRST DBLLAST\n"
    "                                  set the input ranges (once per daemon run)\n"
    "  occupy OWNER KIND INDEX         hold an input register for OWNER (KIND: bit, int, double)\n"
    "  release OWNER KIND INDEX        free an input register that OWNER holds\n"
    "  set OWNER KIND INDEX VALUE      write an input register that OWNER holds\n"
    "  owners                          who holds which input register\n"
    "  modbus-map                      where the registers sit for Modbus TCP clients\n"
    "\n"
    "--json (status, get, owners) prints JSON; COMMAND --help tells more.\n"
    "exit status: 0 done, 1 refused or link down, 2 daemon unreachable, 3 fault,\n"
    "unexpected answer or another failure, 64 usage error.\n";

struct CommandHelp {
  const char* synopsis;
  const char* text;
};

const std::map<std::string, CommandHelp>& commandHelp() {
  static const std::map<std::string, CommandHelp> help = {
      {"status",
       {"fieldbusctl status [--json]",
        "Shows the controller link, the configured ranges, the packet counters, the\n"
        "stream rate, the uptime and who may write: the writers' allow-list and the\n"
        "read-only listener, when in force (\"getBridgeStatus\"). Exit status 0 when\n"
        "the link is up, 1 when it is down, 2 when the daemon cannot be reached.\n"}},
      {"watch",
       {"fieldbusctl watch [--interval MS]",
        "A full-screen view of the link and of every register in both directions,\n"
        "refreshed every MS milliseconds (default 250, 50..10000) with two calls\n"
        "(\"getBridgeStatus\", \"getRegisterImage\"). Changed values are highlighted.\n"
        "Keys: q quits, j/k or the arrow keys scroll, Ctrl-C also quits.\n"}},
      {"record",
       {"fieldbusctl record [--seconds S] [--output FILE] REGISTER...",
        "Writes every package the daemon exchanges from now on as CSV, from its trace\n"
        "(\"getTrace\"): the header seq,t_us and the REGISTER names as given, then one\n"
        "row per package: its sequence number, its receive time on the daemon's\n"
        "steady clock in microseconds, and the values (bits 0 or 1). REGISTER is\n"
        "DIRECTION.KIND.INDEX: out (from the robot) or in (to the robot), bit, int or\n"
        "double, and the index: out.int.3, in.bit.5, out.double.0 (at most 64).\n"
        "Records for S seconds (0.1..86400), or until Ctrl-C or SIGTERM without\n"
        "--seconds; writes to FILE instead of standard output. Standard error tells\n"
        "how many packages were written and how many were missed; exit status 1 when\n"
        "any were missed.\n"}},
      {"get",
       {"fieldbusctl get out|in bit|int|double INDEX [--json]",
        "Prints one register. out: the robot's output register (\"getOutputBoolData\",\n"
        "\"getOutputIntData\", \"getOutputDoubleData\"); in: the input register as\n"
        "clients wrote it (from \"getRegisterImage\"). INDEX: 0..127 for bits, 0..47\n"
        "otherwise.\n"}},
      {"ranges",
       {"fieldbusctl ranges BITFIRST BITLAST INTFIRST INTLAST DBLFIRST DBLLAST",
        "Sets which input registers go to the robot (\"setExternIORange\"), both ends\n"
        "included: 0 <= first <= last <= 127 for bits, 47 for ints and doubles. The\n"
        "daemon accepts ranges once per run; exit status 1 when it refuses.\n"}},
      {"occupy",
       {"fieldbusctl occupy OWNER KIND INDEX",
        "Holds an input register for OWNER (\"occupyInput\"); KIND is bit, int or\n"
        "double (or 0, 1, 2). Exit status 1 when the daemon refuses: no ranges yet,\n"
        "outside the ranges, or held by another owner.\n"}},
      {"release",
       {"fieldbusctl release OWNER KIND INDEX",
        "Frees an input register (\"releaseInput\") if OWNER holds it; the value\n"
        "stays and is still sent to the robot. Looks at the holders before and after\n"
        "(\"getOccupyRelationship\"): exit status 0 when OWNER held the register and\n"
        "no longer does, 1 when OWNER did not hold it (the message names the holder).\n"}},
      {"set",
       {"fieldbusctl set OWNER KIND INDEX VALUE",
        "Writes an input register that OWNER holds (\"setInputBoolData\",\n"
        "\"setInputIntData\", \"setInputDoubleData\"). VALUE: 0, 1, true or false for\n"
        "bits; a 32-bit integer; a finite decimal number. Exit status 1 when the\n"
        "daemon refuses (the register is not held by OWNER).\n"}},
      {"owners",
       {"fieldbusctl owners [--json]",
        "Lists the held input registers with their owners (\"getOccupyRelationship\"):\n"
        "bits, then ints, then doubles.\n"}},
      {"modbus-map",
       {"fieldbusctl modbus-map",
        "Prints where the register image sits in the Modbus tables, for a PLC\n"
        "programmer (the daemon's `--modbus ADDRESS[:PORT]` server). Needs no daemon.\n"}},
  };
  return help;
}

// A wrong command line; the text says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 9602;
  std::string path = "/RPC2";
  bool host_or_port = false;       // --host or --port given
  std::optional<std::string> url;  // --url given
  int timeout_ms = 3000;
  int interval_ms = 250;
  std::optional<std::chrono::milliseconds> seconds;  // record's duration
  std::optional<std::string> output;                 // record's file
  bool json = false;
  bool help = false;
  std::vector<std::string> words;  // the command and its arguments
};

int parseInt(const std::string& text, const std::string& what, long long low, long long high) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw UsageError(what + " must be an integer, not \"" + printable(text) + "\"");
  }
  if (value < low || value > high) {
    throw UsageError(what + " must be " + std::to_string(low) + ".." + std::to_string(high) + ", not " +
                     text);
  }
  return static_cast<int>(value);
}

// Reads "http://HOST[:PORT][/PATH]" (HOST an IPv6 address in brackets, or
// not; the scheme may be left out) into the options; `what` names the source
// in a message.
void applyUrl(const std::string& url, const std::string& what, Options& o) {
  std::string rest = url;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    if (rest.substr(0, scheme) != "http")
      throw UsageError(what + ": only http:// URLs, not \"" + printable(url) + "\"");
    rest = rest.substr(scheme + 3);
  }
  const std::size_t slash = rest.find('/');
  std::string path = slash == std::string::npos ? "/RPC2" : rest.substr(slash);
  std::string authority = rest.substr(0, slash);
  std::string host = authority;
  std::optional<std::string> port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos)
      throw UsageError(what + ": no ']' after the IPv6 address in \"" + printable(url) + "\"");
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        throw UsageError(what + ": expected :PORT after ']' in \"" + printable(url) + "\"");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw UsageError(what + ": no host in \"" + printable(url) + "\"");
  // The path goes into the request line as it is: no spaces or controls.
  for (const char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '?' ||
        c == '#')
      throw UsageError(what + ": the path holds a character that is not allowed in \"" + printable(url) +
                       "\"");
  }
  o.host = host;
  o.port = port ? parseInt(*port, what + " port", 1, 65535) : 9602;
  o.path = path;
}

std::chrono::milliseconds parseSeconds(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !(value >= 0.1) ||
      value > 86400) {
    throw UsageError("--seconds must be a number of seconds 0.1..86400, not \"" + printable(text) + "\"");
  }
  return std::chrono::milliseconds(std::llround(value * 1000));
}

// A loop of our own rather than getopt_long or CLI11: options stand anywhere
// among the words and a word may be a negative number (ranges, set VALUE),
// which getopt_long takes for an option; CLI11 reads both, but words its
// errors itself, takes "0x10" for a port, and its header costs about 12 s of
// compiling, while the checks and messages below would stay all the same.
Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  std::optional<std::string> interval;
  // Every option with a value takes one: a second would silently win.
  std::set<std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "--name VALUE" or "--name=VALUE".
    const auto valueOf = [&](const std::string& name) -> std::optional<std::string> {
      if (a != name && a.rfind(name + "=", 0) != 0) return std::nullopt;
      if (!given.insert(name).second) throw UsageError(name + " is given more than once");
      if (a == name) {
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
        return args[++i];
      }
      return a.substr(name.size() + 1);
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (auto v = valueOf("--url")) {
      if (v->empty()) throw UsageError("--url needs a value");
      o.url = *v;
    } else if (auto v = valueOf("--host")) {
      if (v->empty()) throw UsageError("--host needs a value");
      o.host = *v;
      o.host_or_port = true;
    } else if (auto v = valueOf("--port")) {
      o.port = parseInt(*v, "--port", 1, 65535);
      o.host_or_port = true;
    } else if (auto v = valueOf("--timeout")) {
      o.timeout_ms = parseInt(*v, "--timeout", 1, 600000);
    } else if (auto v = valueOf("--interval")) {
      interval = *v;
    } else if (auto v = valueOf("--seconds")) {
      o.seconds = parseSeconds(*v);
    } else if (auto v = valueOf("--output")) {
      if (v->empty()) throw UsageError("--output needs a file name");
      o.output = *v;
    } else if (a == "--") {
      o.words.insert(o.words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      throw UsageError("unknown option " + printable(a));
    } else {
      o.words.push_back(a);
    }
  }
  if (o.url) {
    if (o.host_or_port) throw UsageError("--url goes without --host and --port");
    applyUrl(*o.url, "--url", o);
  }
  if (interval) {
    if (o.words.empty() || o.words[0] != "watch") throw UsageError("--interval belongs to watch");
    o.interval_ms = parseInt(*interval, "--interval", 50, 10000);
  }
  if ((o.seconds || o.output) && (o.words.empty() || o.words[0] != "record")) {
    throw UsageError(std::string(o.seconds ? "--seconds" : "--output") + " belongs to record");
  }
  if (o.json && !o.words.empty() && o.words[0] != "status" && o.words[0] != "get" && o.words[0] != "owners") {
    throw UsageError("--json belongs to status, get and owners");
  }
  return o;
}

void expectArgs(const Options& o, std::size_t count) {
  if (o.words.size() - 1 != count) {
    throw UsageError(o.words[0] + " takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") +
                     ", not " + std::to_string(o.words.size() - 1) +
                     "\nusage: " + commandHelp().at(o.words[0]).synopsis);
  }
}

Kind kindArg(const std::string& text) {
  const std::optional<Kind> kind = parseKind(text);
  if (!kind) throw UsageError("KIND must be bit, int or double, not \"" + printable(text) + "\"");
  return *kind;
}

int indexArg(const std::string& text, Kind kind) {
  const int last = kind == Kind::kBit ? kBitCount - 1 : kIntCount - 1;
  return parseInt(text,
                  "INDEX of a" + std::string(kind == Kind::kInt ? "n " : " ") +
                      kindName(static_cast<int>(kind)) + " register",
                  0, last);
}

std::string getText(const xmlrpc_c::value& v) {
  switch (v.type()) {
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return xmlrpc_c::value_boolean(v).cvalue() ? "true" : "false";
    case xmlrpc_c::value::TYPE_INT:
      return std::to_string(xmlrpc_c::value_int(v).cvalue());
    default:
      return xmlrpc_wire::formatDouble(xmlrpc_c::value_double(v).cvalue());
  }
}

int cmdStatus(DaemonClient& client, const Options& o, std::ostream& out) {
  expectArgs(o, 0);
  const BridgeStatus status = toBridgeStatus(client.call("getBridgeStatus"));
  out << (o.json ? statusJson(status) : statusText(status));
  return status.link_up ? kExitOk : kExitNo;
}

int cmdGet(DaemonClient& client, const Options& o, std::ostream& out) {
  expectArgs(o, 3);
  const std::string& direction = o.words[1];
  if (direction != "out" && direction != "in") {
    throw UsageError("the direction must be out or in, not \"" + printable(direction) + "\"");
  }
  const Kind kind = kindArg(o.words[2]);
  const int index = indexArg(o.words[3], kind);
  xmlrpc_c::value value;
  if (direction == "out") {
    static const char* const kMethods[] = {"getOutputBoolData", "getOutputIntData", "getOutputDoubleData"};
    const char* method = kMethods[static_cast<int>(kind)];
    xmlrpc_c::paramList params;
    params.add(xmlrpc_c::value_int(index));
    value = client.call(method, params);
    static const xmlrpc_c::value::type_t kTypes[] = {xmlrpc_c::value::TYPE_BOOLEAN, xmlrpc_c::value::TYPE_INT,
                                                     xmlrpc_c::value::TYPE_DOUBLE};
    if (value.type() != kTypes[static_cast<int>(kind)]) {
      throw AnswerError(std::string(method) + " answered a value of another type");
    }
  } else {
    const RegisterImage image = toRegisterImage(client.call("getRegisterImage"));
    if (kind == Kind::kBit) value = xmlrpc_c::value_boolean(image.input.bits[index]);
    if (kind == Kind::kInt) value = xmlrpc_c::value_int(image.input.ints[index]);
    if (kind == Kind::kDouble) value = xmlrpc_c::value_double(image.input.doubles[index]);
  }
  if (o.json) {
    JsonWriter j;
    j.beginObject().key("direction").value(direction).key("kind").value(kindName(static_cast<int>(kind)));
    j.key("index").value(index).key("value");
    if (kind == Kind::kBit) j.value(xmlrpc_c::value_boolean(value).cvalue());
    if (kind == Kind::kInt) j.value(xmlrpc_c::value_int(value).cvalue());
    if (kind == Kind::kDouble) j.value(xmlrpc_c::value_double(value).cvalue());
    j.endObject();
    out << j.text() << "\n";
  } else {
    out << getText(value) << "\n";
  }
  return kExitOk;
}

int cmdRanges(DaemonClient& client, const Options& o, std::ostream& out, std::ostream& err) {
  expectArgs(o, 6);
  static const char* const kNames[] = {"BITFIRST", "BITLAST", "INTFIRST", "INTLAST", "DBLFIRST", "DBLLAST"};
  xmlrpc_c::paramList params;
  for (int i = 0; i < 6; ++i) {
    params.add(xmlrpc_c::value_int(parseInt(o.words[1 + i], kNames[i], std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max())));
  }
  if (!toBool(client.call("setExternIORange", params), "setExternIORange answer")) {
    err << "fieldbusctl: the daemon refused the ranges: they are accepted once per daemon run and need\n"
           "0 <= first <= last <= 127 for bits and <= 47 for ints and doubles\n";
    return kExitNo;
  }
  out << "ranges set: bits " << o.words[1] << ".." << o.words[2] << ", ints " << o.words[3] << ".."
      << o.words[4] << ", doubles " << o.words[5] << ".." << o.words[6] << "\n";
  return kExitOk;
}

// OWNER as it travels, byte for byte (a carriage return stays one, so the
// name is the one the daemon lists). XML carries UTF-8 text without control
// characters other than tab, line feed and carriage return; any other name is
// a usage error here rather than a call that cannot be written.
xmlrpc_c::value ownerArg(const std::string& text) {
  try {
    const xmlrpc_c::value owner = xmlrpc_wire::exactString(text);
    xmlrpc_wire::writeResponse(owner);  // the check the call's writer makes
    return owner;
  } catch (const std::exception&) {  // std::invalid_argument, or girerr::error for bytes that are not UTF-8
    throw UsageError(
        "OWNER must be UTF-8 text without control characters other than tab, line feed and\n"
        "carriage return, not \"" +
        printable(text) + "\"");
  }
}

xmlrpc_c::paramList ownerKindIndex(const std::string& owner, Kind kind, int index) {
  xmlrpc_c::paramList params;
  params.add(ownerArg(owner));
  params.add(xmlrpc_c::value_int(static_cast<int>(kind)));
  params.add(xmlrpc_c::value_int(index));
  return params;
}

int cmdOccupy(DaemonClient& client, const Options& o, std::ostream& out, std::ostream& err) {
  expectArgs(o, 3);
  const Kind kind = kindArg(o.words[2]);
  const int index = indexArg(o.words[3], kind);
  const std::string where = kindName(static_cast<int>(kind)) + " " + std::to_string(index);
  if (!toBool(client.call("occupyInput", ownerKindIndex(o.words[1], kind, index)), "occupyInput answer")) {
    err << "fieldbusctl: the daemon refused to let " << printable(o.words[1]) << " hold " << where
        << ": no ranges yet, outside the ranges, or held by another owner (see fieldbusctl owners)\n";
    return kExitNo;
  }
  out << printable(o.words[1]) << " holds " << where << "\n";
  return kExitOk;
}

// The holder of one input register, or nothing when no one holds it.
std::optional<std::string> holderOf(DaemonClient& client, Kind kind, int index) {
  const std::vector<Holder> holders =
      toHolders(client.call("getOccupyRelationship", xmlrpc_c::paramList()), "getOccupyRelationship answer");
  for (const Holder& h : holders) {
    if (h.type == static_cast<int>(kind) && h.index == index) return h.owner;
  }
  return std::nullopt;
}

// "releaseInput" answers 0 whether or not the owner held the register, so
// the holders are read before and after to tell the operator what happened.
int cmdRelease(DaemonClient& client, const Options& o, std::ostream& out, std::ostream& err) {
  expectArgs(o, 3);
  const std::string& owner = o.words[1];
  const Kind kind = kindArg(o.words[2]);
  const int index = indexArg(o.words[3], kind);
  const xmlrpc_c::paramList params = ownerKindIndex(owner, kind, index);
  const std::string where = kindName(static_cast<int>(kind)) + " " + std::to_string(index);
  const std::optional<std::string> before = holderOf(client, kind, index);
  if (before != owner) {
    err << "fieldbusctl: " << where << " not released: " << printable(owner) << " does not hold it ("
        << (before ? "held by " + printable(*before) : std::string("no one holds it")) << ")\n";
    return kExitNo;
  }
  toInt(client.call("releaseInput", params), "releaseInput answer");
  const std::optional<std::string> after = holderOf(client, kind, index);
  if (after == owner) {
    err << "fieldbusctl: " << where << " not released: " << printable(owner) << " still holds it\n";
    return kExitNo;
  }
  out << where << " released by " << printable(owner) << "\n";
  return kExitOk;
}

int cmdSet(DaemonClient& client, const Options& o, std::ostream& out, std::ostream& err) {
  expectArgs(o, 4);
  const std::string& owner = o.words[1];
  const Kind kind = kindArg(o.words[2]);
  const int index = indexArg(o.words[3], kind);
  const std::string& text = o.words[4];
  xmlrpc_c::paramList params;
  params.add(ownerArg(owner));
  params.add(xmlrpc_c::value_int(index));
  const char* method = nullptr;
  if (kind == Kind::kBit) {
    method = "setInputBoolData";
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
  out << where << " = " << getText(params[2]) << "\n";
  return kExitOk;
}

int cmdRecord(DaemonClient& client, const Options& o, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> names(o.words.begin() + 1, o.words.end());
  if (names.empty()) {
    throw UsageError("record needs at least one REGISTER\nusage: " +
                     std::string(commandHelp().at("record").synopsis));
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
  if (!o.output) return runRecord(client, names, o.seconds, out, err);
  std::ofstream file(*o.output, std::ios::out | std::ios::trunc);
  if (!file) {
    err << "fieldbusctl: cannot write " << printable(*o.output) << "\n";
    return kExitNo;
  }
  const int status = runRecord(client, names, o.seconds, file, err);
  file.close();
  if (!file) {
    err << "fieldbusctl: writing " << printable(*o.output) << " failed\n";
    return kExitNo;
  }
  return status;
}

int cmdOwners(DaemonClient& client, const Options& o, std::ostream& out) {
  expectArgs(o, 0);
  const auto holders = toHolders(client.call("getOccupyRelationship"), "getOccupyRelationship answer");
  out << (o.json ? holdersJson(holders) : holdersText(holders));
  return kExitOk;
}

int cmdModbusMap(const Options& o, std::ostream& out) {
  expectArgs(o, 0);
  out << "Modbus TCP: any unit id; writes act for the owner \"" << modbus::kOwner
      << "\" (free -> taken, held by another -> exception 2).\n"
      << "Integers: 2 registers, doubles: 4 (IEEE 754), most significant word first.\n\n";
  constexpr int kTableWidth = 19;
  constexpr int kFunctionWidth = 15;
  constexpr int kAddressWidth = 11;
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

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const char* env_url) {
  Options o;
  try {
    o = parseOptions(args);
    // The environment's URL counts only when the command line names no daemon.
    if (!o.url && !o.host_or_port && env_url != nullptr && *env_url != '\0') {
      applyUrl(env_url, "FIELDBUSCTL_URL", o);
    }
    if (o.words.empty()) {
      if (o.help) {
        out << kUsage;
        return kExitOk;
      }
      throw UsageError("no command given");
    }
    const std::string& command = o.words[0];
    const auto help = commandHelp().find(command);
    if (help == commandHelp().end()) throw UsageError("unknown command \"" + printable(command) + "\"");
    if (o.help) {
      out << "usage: " << help->second.synopsis << "\n\n" << help->second.text;
      return kExitOk;
    }
    if (command == "modbus-map") return cmdModbusMap(o, out);
    DaemonClient client(o.host, o.port, std::chrono::milliseconds(o.timeout_ms), o.path);
    if (command == "status") return cmdStatus(client, o, out);
    if (command == "watch") {
      expectArgs(o, 0);
      return runWatch(client, std::chrono::milliseconds(o.interval_ms), err);
    }
    if (command == "record") return cmdRecord(client, o, out, err);
    if (command == "get") return cmdGet(client, o, out);
    if (command == "ranges") return cmdRanges(client, o, out, err);
    if (command == "occupy") return cmdOccupy(client, o, out, err);
    if (command == "release") return cmdRelease(client, o, out, err);
    if (command == "set") return cmdSet(client, o, out, err);
    return cmdOwners(client, o, out);
  } catch (const UsageError& e) {
    err << "fieldbusctl: " << e.what() << "\n";
    if (o.words.empty()) err << "run fieldbusctl --help for the commands\n";
    return kExitUsage;
  } catch (const TransportError& e) {
    err << "fieldbusctl: cannot reach the daemon: " << printable(e.what()) << "\n";
    return kExitUnreachable;
  } catch (const FaultError& e) {
    err << "fieldbusctl: the daemon answered with " << printable(e.what()) << "\n";
    return kExitBadAnswer;
  } catch (const AnswerError& e) {
    err << "fieldbusctl: unexpected answer: " << printable(e.what()) << "\n";
    return kExitBadAnswer;
  } catch (const std::exception& e) {
    // Nothing else is expected here; should anything come, it still ends in
    // a documented status rather than an abort.
    err << "fieldbusctl: " << printable(e.what()) << "\n";
    return kExitBadAnswer;
  }
}

}  // namespace fieldbusctl
