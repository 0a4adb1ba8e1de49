/*
 * Turns the daemon's command line into an Options value, driven by one table in which each option
 * has a name, an optional value name, help text and an apply function. parse builds getopt_long's
 * option array from that table and hands each value to the entry's apply function. That function
 * either checks the text and stores one field, or returns a reason, which parse wraps into a
 * message that names the option and its value. The first error ends the parse. After the loop,
 * parse checks the rules that join two options. usage and the once-only rule read the same table,
 * so adding an option means adding one entry; splitHostPort and parseRanges are helpers shared
 * with other code.
 */
#include "daemon/Options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include "text/Text.h"

#ifndef FIELDBUS_VERSION
// When the build defines no version, versionText prints "unknown" after the program name.
#define FIELDBUS_VERSION "unknown"
#endif

namespace fieldbus {

namespace daemon_options {
namespace {

// The value as it may be shown in a message: bytes outside printable ASCII
// become '?', and a long value is cut, so that a message stays one line.
std::string shown(const std::string& value) {
  // For example, a 100-byte value shows as its first 80 bytes in quotes, followed by "...".
  constexpr std::size_t kMaxShown = 80;
  return "'" + text::printable(std::string_view(value).substr(0, kMaxShown), text::kAsciiStyle) +
         (value.size() > kMaxShown ? "..." : "") + "'";
}

// A port of 0 is refused here (port_zero false), and the port stays kDefaultControllerPort unless
// the value gives one. The host is only checked for its form here; it is not looked up.
std::string applyController(const std::string& value, Options& options) {
  Endpoint endpoint{"", kDefaultControllerPort};
  const std::string error = splitHostPort(value, false, endpoint);
  if (!error.empty()) return error;
  // The robot link speaks IPv4 only; a name must resolve to an IPv4 address.
  if (endpoint.host.find(':') != std::string::npos) return "the controller link is IPv4 only";
  constexpr std::size_t kMaxHostName = 253;
  if (endpoint.host.size() > kMaxHostName) return "the host name is longer than 253 characters";
  const bool name_chars = std::all_of(endpoint.host.begin(), endpoint.host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
  // endpoint.host[0] can be read here because splitHostPort refuses an empty host.
  if (!name_chars || endpoint.host[0] == '-' || endpoint.host[0] == '.') return "not a host name or address";
  options.controller = endpoint;
  return "";
}

// A listening endpoint: a numeric address and a port, `default_port` unless
// given, 0 allowed.
std::string splitListenEndpoint(const std::string& value, uint16_t default_port, Endpoint& endpoint) {
  // The endpoint is reset first so that a value without a port takes default_port rather than an
  // earlier value.
  endpoint = Endpoint{"", default_port};
  const std::string error = splitHostPort(value, true, endpoint);
  if (!error.empty()) return error;
  // Brackets are already stripped by splitHostPort, so "[::1]:80" reaches this point as "::1". A
  // name such as "localhost" fails both conversions.
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, endpoint.host.c_str(), &v4) != 1 &&
      inet_pton(AF_INET6, endpoint.host.c_str(), &v6) != 1)
    return "not a numeric IPv4 or IPv6 address";
  return "";
}

std::string applyModbus(const std::string& value, Options& options) {
  Endpoint endpoint;
  const std::string error = splitListenEndpoint(value, kDefaultModbusPort, endpoint);
  if (!error.empty()) return error;
  options.modbus = endpoint;
  return "";
}

std::string applyEnip(const std::string& value, Options& options) {
  Endpoint endpoint;
  const std::string error = splitListenEndpoint(value, kDefaultEnipPort, endpoint);
  if (!error.empty()) return error;
  in_addr v4{};
  // This is on top of splitListenEndpoint's check, so a numeric IPv6 address is refused only at
  // this step.
  if (inet_pton(AF_INET, endpoint.host.c_str(), &v4) != 1) return "EtherNet/IP is IPv4 only";
  options.enip = endpoint;
  return "";
}

std::string applyEnipIoPort(const std::string& value, Options& options) {
  unsigned port = 0;
  // from_chars for unsigned reads no sign and fails on an empty string, so "", "-1" and "+1" are
  // all refused. "70000" parses but fails the range check.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size() || port > 65535)
    return "not a port (0 to 65535)";
  options.enip_io_port = static_cast<uint16_t>(port);
  return "";
}

std::string applyListen(const std::string& value, Options& options) {
  Endpoint endpoint;
  const std::string error = splitListenEndpoint(value, kDefaultListenPort, endpoint);
  if (!error.empty()) return error;
  options.listen = endpoint;
  // This records that the value was given on the command line, so it can be told apart from the
  // default endpoint.
  options.listen_given = true;
  return "";
}

std::string applyDedicatedInterface(const std::string& value, Options& options) {
  // The kernel's rules for an interface name: 1 to 15 bytes, no '/', no
  // white space, not "." or "..".
  constexpr std::size_t kMaxInterfaceName = 15;
  if (value.empty() || value.size() > kMaxInterfaceName) return "an interface name has 1 to 15 characters";
  // Besides '/', this also refuses ':', any space or control byte (0x20 and below) and any byte
  // from 0x7f up.
  const bool bad_char = std::any_of(value.begin(), value.end(), [](char c) {
    return c == '/' || c == ':' || static_cast<unsigned char>(c) <= 0x20 ||
           static_cast<unsigned char>(c) >= 0x7f;
  });
  if (bad_char || value == "." || value == "..") return "not an interface name";
  options.dedicated_interface = value;
  return "";
}

std::string applyRealtime(const std::string& value, Options& options) {
  int priority = 0;
  // from_chars for int does read a leading '-', so "-5" parses and is then refused by the range
  // check.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), priority);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
      priority < kMinRealtimePriority || priority > kMaxRealtimePriority) {
    return "the priority must be a number from " + std::to_string(kMinRealtimePriority) + " to " +
           std::to_string(kMaxRealtimePriority);
  }
  options.realtime_priority = priority;
  return "";
}

std::string applyTracePackages(const std::string& value, Options& options) {
  int packages = 0;
  // The same pattern as applyRealtime: the whole text must be one decimal int inside the bounds.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), packages);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
      packages < kMinTracePackages || packages > kMaxTracePackages) {
    return "the number of packages must be from " + std::to_string(kMinTracePackages) + " to " +
           std::to_string(kMaxTracePackages);
  }
  options.trace_packages = packages;
  return "";
}

std::string applyAllowHost(const std::string& value, Options& options) {
  // A DNS name: letters, digits, '-' and '.', at most 253 characters.
  const bool bad_char = std::any_of(value.begin(), value.end(), [](char c) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 0x7f.
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
  });
  if (value.empty() || value.size() > 253 || bad_char) return "not a host name";
  // The option is repeatable, so each value is appended, and a name given twice is kept twice.
  options.allowed_hosts.push_back(value);
  return "";
}

std::string applyWriters(const std::string& value, Options& options) {
  net::Network network;
  const std::string error = net::parseNetwork(value, &network);
  if (!error.empty()) return error;
  // The option is repeatable, so each network given is added to the writers set.
  options.writers.add(network);
  return "";
}

std::string applyObserve(const std::string& value, Options& options) {
  Endpoint endpoint;
  const std::string error = splitListenEndpoint(value, kDefaultListenPort, endpoint);
  if (!error.empty()) return error;
  options.observe = endpoint;
  return "";
}

std::string applyFrequency(const std::string& value, Options& options) {
  // A decimal number ("50", "125", "62.5"); from_chars takes no sign, no
  // "inf" or "nan" in this format, and no leading space.
  double hz = 0.0;
  // chars_format::fixed reads digits with an optional fraction but no exponent, so "1e3" stops at
  // 'e' and is refused by the end check.
  const auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), hz, std::chars_format::fixed);
  // The test is written as !(hz >= min) so that a NaN would also fail it.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !(hz >= kMinFrequency) ||
      !std::isfinite(hz)) {
    return "the frequency must be a number of Hz from 2 up";
  }
  options.frequency = hz;
  return "";
}

std::string applyInputTimeout(const std::string& value, Options& options) {
  // A decimal number of seconds ("2", "0.5"), kept to the millisecond.
  double seconds = 0.0;
  const auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
  // On a parse error, from_chars leaves seconds at 0.0, and the other conditions refuse the value
  // anyway.
  const double ms = seconds * 1000.0;
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !std::isfinite(ms) ||
      !(ms >= static_cast<double>(kMinInputTimeoutMs)) || ms > static_cast<double>(kMaxInputTimeoutMs)) {
    return "the timeout must be a number of seconds from 0.1 to 3600";
  }
  // llround rounds half away from zero: for example "1.2345" gives 1234.5 ms, which is stored as
  // 1235.
  options.input_timeout_ms = static_cast<int64_t>(std::llround(ms));
  return "";
}

std::string applyFaultAction(const std::string& value, Options& options) {
  // The match is exact and case-sensitive, so "Hold" is refused.
  if (value == "hold") {
    options.fault_zero = false;
  } else if (value == "zero") {
    options.fault_zero = true;
  } else {
    return "the action must be hold or zero";
  }
  return "";
}

std::string applyHealthBit(const std::string& value, Options& options) {
  int index = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
  // This is only the absolute bound; parse later checks the bit against the --ranges bit range, if
  // one is given.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || index < 0 || index > 127) {
    return "the bit register must be a number from 0 to 127";
  }
  options.health_bit = index;
  return "";
}

std::string applyRanges(const std::string& value, Options& options) {
  RegisterRanges ranges;
  // parseRanges writes only on success, and assigning options.ranges marks the ranges as given for
  // parse's later check.
  const std::string error = parseRanges(value, ranges);
  if (!error.empty()) return error;
  options.ranges = ranges;
  return "";
}

// The value is ignored; this flag has no value, and parse passes "".
std::string applyImmediateInputs(const std::string&, Options& options) {
  options.immediate_inputs = true;
  return "";
}

std::string applyHelp(const std::string&, Options& options) {
  // Help wins over version whatever their order. "--help --version" keeps kHelp, because
  // applyVersion leaves kHelp in place.
  options.show = Options::Show::kHelp;
  return "";
}

std::string applyVersion(const std::string&, Options& options) {
  if (options.show != Options::Show::kHelp) options.show = Options::Show::kVersion;
  return "";
}

// One command-line option. `value_name` is null for an option without a
// value. `apply` stores the value into the options, or returns why it cannot.
struct OptionSpec {
  const char* name;
  const char* value_name;
  const char* help;
  // Returns "" when the value is taken; otherwise it returns a reason, and parse puts the option's
  // name and the quoted value in front of it.
  std::string (*apply)(const std::string& value, Options& options);
};

// The options, in the order the usage lists them. A new option is one entry.
const std::vector<OptionSpec>& optionTable() {
  // The table is built once, on the first call. An entry's position i sets its getopt code
  // (kFirstCode + i) and its place in the usage text.
  static const std::vector<OptionSpec> table = {
      {"controller", "HOST[:PORT]",
       "the robot controller: an IPv4 address or a name resolved at start-up;\n"
       "port 30004 unless given (default: 192.168.100.2 when the dedicated\n"
       "interface has an IPv4 address, else 127.0.0.1)",
       applyController},
      {"listen", "ADDRESS[:PORT]",
       "where the XML-RPC service and the status page listen: a numeric IPv4\n"
       "address, or an IPv6 address in brackets; port 9602 unless given, 0 picks\n"
       "a free one (default: 0.0.0.0:9602, every IPv4 interface)",
       applyListen},
      {"dedicated-interface", "NAME",
       "the network interface of the dedicated control link, looked at when\n"
       "--controller is not given (default: enp1s0)",
       applyDedicatedInterface},
      {"realtime", "PRIORITY",
       "run the exchange with the controller under SCHED_FIFO at PRIORITY\n"
       "(1 to 99) with the memory locked; needs CAP_SYS_NICE or a real-time\n"
       "priority limit (default: normal priority)",
       applyRealtime},
      {"modbus", "ADDRESS[:PORT]",
       "also serve the registers over Modbus TCP at a numeric address as for\n"
       "--listen; port 502 unless given, 0 picks a free one (default: off)",
       applyModbus},
      {"trace-packages", "N",
       "how many exchanged packages the trace keeps for \"getTrace\", about\n"
       "1.2 KB each (100 to 100000; default: 5000, 10 s at 500 Hz)",
       applyTracePackages},
      {"allow-host", "NAME",
       "a host name under which browsers may also change registers, besides IP\n"
       "addresses, localhost and this machine's names (repeatable)",
       applyAllowHost},
      {"writers", "ADDRESS[/PREFIX]",
       "only clients from this address or network may change registers over\n"
       "XML-RPC and Modbus, others may only read; IPv4 or IPv6, e.g. 192.168.10.5\n"
       "or 192.168.10.0/24 (default: every client may write) (repeatable)",
       applyWriters},
      {"observe", "ADDRESS[:PORT]",
       "also serve the status page, /metrics and the reading methods, but no\n"
       "method that changes anything, at a numeric address as for --listen;\n"
       "port 9602 unless given, 0 picks a free one (default: off)",
       applyObserve},
      {"frequency", "HZ",
       "the output stream rate asked of the controller, in Hz (from 2 up; the\n"
       "controller decides what it accepts; default: 50)",
       applyFrequency},
      {"immediate-inputs", nullptr,
       "send a write that changes an input register to the controller at once\n"
       "instead of with the next output package; at most one extra input\n"
       "package per 500 microseconds (default: off)",
       applyImmediateInputs},
      {"enip", "ADDRESS[:PORT]",
       "also be an EtherNet/IP adapter at a numeric IPv4 address: TCP and UDP\n"
       "port 44818 unless given, 0 picks a free one (default: off)",
       applyEnip},
      {"enip-io-port", "PORT",
       "the UDP port of EtherNet/IP class 1 I/O, 0 picks a free one\n"
       "(default: 2222)",
       applyEnipIoPort},
      {"input-timeout", "SECONDS",
       "an owner that has written none of its input registers for this long\n"
       "(0.1 to 3600) loses them all; Modbus and EtherNet/IP writes renew their\n"
       "owners (default: off, registers are held until released)",
       applyInputTimeout},
      {"fault-action", "hold|zero",
       "what an input register carries after its owner lost it by\n"
       "--input-timeout, an EtherNet/IP connection's end or idle header: its\n"
       "last value (hold) or zero (default: hold)",
       applyFaultAction},
      {"health-bit", "INDEX",
       "the daemon holds input bit INDEX (0 to 127, inside the ranges) and sends\n"
       "1 while some owner has written within --input-timeout, else 0; needs\n"
       "--input-timeout (default: none)",
       applyHealthBit},
      {"ranges", "BITS,INTS,DOUBLES",
       "set the input ranges at start-up, each FIRST-LAST, e.g. 0-127,0-47,0-47\n"
       "(bits 0 to 127, integers and doubles 0 to 47), so that the exchange\n"
       "starts without a client; setExternIORange then answers false\n"
       "(default: a client sets them)",
       applyRanges},
      {"help", nullptr, "print this text and exit", applyHelp},
      {"version", nullptr, "print the version and exit", applyVersion},
  };
  return table;
}

// getopt_long's code for table entry i; above every character code.
constexpr int kFirstCode = 256;

// An option that takes a value may be given once, unless its help text says
// it is "(repeatable)": a second value would silently replace the first (a
// second --controller bypassing the one a script gave, say).
bool repeatable(const OptionSpec& entry) {
  // The once-only rule depends on this phrase, so changing an entry's help text changes how parse
  // treats that option.
  return std::string_view(entry.help).find("(repeatable)") != std::string_view::npos;
}

}  // namespace

std::string splitHostPort(const std::string& text, bool port_zero, Endpoint& endpoint) {
  std::string host = text;
  std::string port;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return "no ']' after the IPv6 address";
    // For "[]", close is 1, so the host is empty and is refused below.
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      // For example "[::1]80" is refused here, while "[::1]" with nothing after ']' keeps the
      // default port.
      if (rest[0] != ':') return "expected ':PORT' after ']'";
      port = rest.substr(1);
      has_port = true;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    has_port = true;
  }
  // More than one ':' without brackets: a bare IPv6 address, no port.
  if (host.empty()) return "no host or address before the port";
  // "host:" gives an empty port and is refused; ":80" gives an empty host and was already refused
  // above.
  if (has_port) {
    unsigned value = 0;
    // from_chars for unsigned takes no sign, so "+80" is refused like "-80".
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
        (value == 0 && !port_zero)) {
      return std::string("the port must be a number from ") + (port_zero ? "0" : "1") + " to 65535";
    }
    endpoint.port = static_cast<uint16_t>(value);
  }
  endpoint.host = host;
  return "";
}

ParseResult parse(int argc, char* const argv[]) {
  ParseResult result;
  const std::vector<OptionSpec>& table = optionTable();
  std::vector<option> long_options;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The flag pointer is null, so getopt_long returns the entry's code itself, which the loop
    // maps back to a table index.
    long_options.push_back(option{table[i].name,
                                  table[i].value_name != nullptr ? required_argument : no_argument, nullptr,
                                  kFirstCode + static_cast<int>(i)});
  }
  // getopt_long needs an all-zero entry to mark the end of the array.
  long_options.push_back(option{nullptr, 0, nullptr, 0});

  // '+': stop at the first argument that is not an option, which is then
  // refused; ':': report a missing value apart from an unknown option. Our own
  // messages replace getopt's.
  optind = 0;  // glibc: start over, also after an earlier parse
  // With opterr 0, getopt_long prints nothing itself; every error reaches the user only through
  // result.error.
  opterr = 0;
  // This tracks which entries have been seen, for the once-only rule.
  std::vector<bool> given(table.size(), false);
  for (;;) {
    const int code = getopt_long(argc, argv, "+:", long_options.data(), nullptr);
    if (code == -1) break;
    // The argument at fault, as it was written ("--name" or "--name=value").
    const std::string written = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    // ':' is returned only because optstring begins with ':' after '+'. Any "=..." part is cut off
    // so that only the option's name is shown.
    if (code == ':') {
      const std::size_t equals = written.find('=');
      result.error = "option " + shown(written.substr(0, equals)) + " needs a value";
      return result;
    }
    // glibc returns '?' with optopt set to the option's code when a no-value option gets "=value".
    // For example "--help=x" lands here.
    if (code == '?' && optopt >= kFirstCode && optopt < kFirstCode + static_cast<int>(table.size())) {
      result.error = "option '--" + std::string(table[static_cast<std::size_t>(optopt - kFirstCode)].name) +
                     "' takes no value";
      return result;
    }
    // For an unknown short option such as "-x", optopt holds that character. For an unknown long
    // option optopt is 0, so the argument as written is shown instead.
    if (code < kFirstCode || code >= kFirstCode + static_cast<int>(table.size())) {
      result.error =
          "unknown option " + shown(optopt != 0 ? std::string("-") + static_cast<char>(optopt) : written);
      return result;
    }
    const std::size_t index = static_cast<std::size_t>(code - kFirstCode);
    const OptionSpec& entry = table[index];
    // The rule covers only options that take a value; flags such as --help may repeat freely.
    if (entry.value_name != nullptr && given[index] && !repeatable(entry)) {
      result.error = "option '--" + std::string(entry.name) + "' is given more than once";
      return result;
    }
    given[index] = true;
    // optarg is null for a flag, so its apply function gets "".
    const std::string value = optarg != nullptr ? optarg : "";
    const std::string error = entry.apply(value, result.options);
    if (!error.empty()) {
      // For example: --realtime '150': the priority must be a number from ... to ...
      result.error = "--" + std::string(entry.name) + " " + shown(value) + ": " + error;
      return result;
    }
  }
  // Because of '+', getopt_long stops at the first argument that is not an option. For example
  // "prog foo --listen x" ends with "unexpected argument 'foo'".
  if (optind < argc) {
    result.error = "unexpected argument " + shown(argv[optind]);
    return result;
  }
  // This applies only when a bit was given (a value of 0 or more). It is skipped when help or
  // version was asked, so "--health-bit 3 --help" still prints help.
  if (result.options.health_bit >= 0 && result.options.input_timeout_ms == 0 &&
      result.options.show == Options::Show::kNothing) {
    result.error = "--health-bit needs --input-timeout";
    return result;
  }
  // This runs only when --ranges was given; without it the bit is checked only against 0 to 127.
  if (result.options.health_bit >= 0 && result.options.ranges &&
      (result.options.health_bit < result.options.ranges->bit_first ||
       result.options.health_bit > result.options.ranges->bit_last)) {
    result.error = "--health-bit " + std::to_string(result.options.health_bit) +
                   " lies outside the bit range of --ranges";
    return result;
  }
  return result;
}

std::string usage(const std::string& program) {
  // The synopsis, wrapped before column 80 under the first option.
  constexpr std::size_t kWidth = 79;
  // Continuation lines are indented by head's length, so every option line up under the first one.
  const std::string head = "usage: " + program + " ";
  std::string text = head;
  std::size_t column = head.size();
  bool first = true;
  for (const OptionSpec& entry : optionTable()) {
    const std::string item = std::string("[--") + entry.name +
                             (entry.value_name != nullptr ? std::string(" ") + entry.value_name : "") + "]";
    // If adding a space and the item would pass column 79, the item starts a new indented line
    // instead. The first item always stays on the head line.
    if (!first && column + 1 + item.size() > kWidth) {
      text += "\n" + std::string(head.size(), ' ');
      column = head.size();
    } else if (!first) {
      text += " ";
      ++column;
    }
    text += item;
    column += item.size();
    first = false;
  }
  text +=
      "\n\nBridges a robot controller's general-purpose registers (Ravix protocol) to\n"
      "XML-RPC clients and serves a status page. Logs to standard output, or to the\n"
      "journal when standard output is the journal.\n\noptions:\n";
  for (const OptionSpec& entry : optionTable()) {
    std::string head = std::string("  --") + entry.name;
    if (entry.value_name != nullptr) head += std::string(" ") + entry.value_name;
    text += head + "\n";
    std::string help = entry.help;
    std::size_t start = 0;
    // Each line of the help text is printed on its own, indented six spaces; a trailing newline
    // adds no empty line.
    while (start < help.size()) {
      const std::size_t end = help.find('\n', start);
      text +=
          "      " + help.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  text +=
      "\nAn option with a value is given once, unless it says it is repeatable.\n"
      "exit status: 64 for a wrong command line, 1 when start-up fails.\n";
  return text;
}

std::string parseRanges(const std::string& text, RegisterRanges& ranges) {
  // Every error in the form of the text returns this same message; range errors get their own
  // message below.
  static const char* const kForm = "expected BITS,INTS,DOUBLES, each FIRST-LAST, e.g. 0-127,0-47,0-47";
  struct Kind {
    const char* name;
    int count;
    int32_t* first;
    int32_t* last;
  };
  RegisterRanges parsed;
  // Each Kind points into parsed, so one loop fills all three ranges. The caller's ranges are
  // written only after every check has passed.
  const Kind kinds[] = {{"bit", kBitRegisterCount, &parsed.bit_first, &parsed.bit_last},
                        {"integer", kIntRegisterCount, &parsed.int_first, &parsed.int_last},
                        {"double", kDoubleRegisterCount, &parsed.double_first, &parsed.double_last}};
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  // One decimal number without sign or space, as from_chars reads it.
  const auto number = [&at, end](int32_t* value) {
    // A digit is required first because from_chars for int32_t would accept '-'; this refuses
    // "-1", "+1" and a leading space.
    if (at == end || *at < '0' || *at > '9') return false;
    const auto [next, ec] = std::from_chars(at, end, *value);
    if (ec != std::errc()) return false;
    at = next;
    return true;
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // The post-increment consumes the ',' (and below the '-') so that the next number starts right
    // after it.
    if (i > 0 && (at == end || *at++ != ',')) return kForm;
    if (!number(kinds[i].first) || at == end || *at++ != '-' || !number(kinds[i].last)) return kForm;
  }
  // Trailing text such as "0-1,0-1,0-1," is refused here.
  if (at != end) return kForm;
  for (const Kind& kind : kinds) {
    // Both numbers start with a digit, so they cannot be negative; only the upper bound and the
    // order need checking. For example "5-3" is refused because its first register is above its
    // last.
    if (*kind.last >= kind.count || *kind.first > *kind.last) {
      return std::string("the ") + kind.name + " range must lie within 0-" + std::to_string(kind.count - 1) +
             ", its first register not above its last";
    }
  }
  ranges = parsed;
  return "";
}

// The result looks like "PROGRAM VERSION" followed by a newline.
std::string versionText(const std::string& program) { return program + " " + FIELDBUS_VERSION + "\n"; }

}  // namespace daemon_options

}  // namespace fieldbus
