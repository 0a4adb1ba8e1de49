#include "tools/fieldbusctl/CommandLine.h"

#include <charconv>
#include <cmath>
#include <set>

#include "tools/fieldbusctl/CommandTable.h"
#include "tools/fieldbusctl/Output.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace fieldbusctl {

namespace {

// record's --seconds: 0.1 s to a day, to the millisecond.
std::chrono::milliseconds parseSeconds(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !(value >= 0.1) ||
      value > 86400) {
    throw UsageError("--seconds must be a number of seconds 0.1..86400, not \"" + printable(text) + "\"");
  }
  return std::chrono::milliseconds(std::llround(value * 1000));
}

}  // namespace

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
  // --json with no command is let through: "fieldbusctl --json --help" shows
  // the overview. The others need their command.
  const auto belongs = [&o](const std::string& option) {
    if (!o.words.empty() && takesOption(o.words[0], option)) return;
    throw UsageError(option + " belongs to " + commandsTaking(option));
  };
  if (interval) {
    belongs("--interval");
    o.interval_ms = parseInt(*interval, "--interval", 50, 10000);
  }
  if (o.seconds) belongs("--seconds");
  if (o.output) belongs("--output");
  if (o.json && !o.words.empty()) belongs("--json");
  return o;
}

void expectArgs(const Options& o, std::size_t count) {
  if (o.words.size() - 1 != count) {
    throw UsageError(o.words[0] + " takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") +
                     ", not " + std::to_string(o.words.size() - 1) +
                     "\nusage: " + synopsisOf(*findCommand(o.words[0])));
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

std::string valueText(const xmlrpc_c::value& v) {
  switch (v.type()) {
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return xmlrpc_c::value_boolean(v).cvalue() ? "true" : "false";
    case xmlrpc_c::value::TYPE_INT:
      return std::to_string(xmlrpc_c::value_int(v).cvalue());
    default:
      return xmlrpc_wire::formatDouble(xmlrpc_c::value_double(v).cvalue());
  }
}

}  // namespace fieldbusctl

}  // namespace fieldbus
