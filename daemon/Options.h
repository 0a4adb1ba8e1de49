#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Registers.h"
#include "net/AddressList.h"

namespace fieldbus {

// The daemon's command line. Every option is optional; without any the daemon
// finds the controller through the dedicated link and listens on port 9602 of
// every interface. The parser touches no socket and resolves no name: it
// checks the form of each value only, so that it can be tested on its own.
//
// Each option is one entry in the table in Options.cpp (name, value name,
// help text, a function that stores the value); the usage text is made from
// that table.
namespace daemon_options {

constexpr uint16_t kDefaultControllerPort = 30004;
constexpr uint16_t kDefaultListenPort = 9602;
constexpr uint16_t kDefaultModbusPort = 502;
constexpr uint16_t kDefaultEnipPort = 44818;
constexpr uint16_t kDefaultEnipIoPort = 2222;
// Every IPv4 interface, as the listener has always bound.
constexpr const char* kDefaultListenAddress = "0.0.0.0";
constexpr const char* kDefaultDedicatedInterface = "enp1s0";
// The priorities --realtime takes: SCHED_FIFO's range on Linux.
constexpr int kMinRealtimePriority = 1;
constexpr int kMaxRealtimePriority = 99;
// The packages --trace-packages takes: 100 is a fraction of a second at
// 500 Hz; 100,000 (200 s at 500 Hz) takes about 120 MB.
constexpr int kDefaultTracePackages = 5000;
constexpr int kMinTracePackages = 100;
constexpr int kMaxTracePackages = 100000;
// The output stream rate --frequency takes, in Hz. The controller decides
// what it streams; the floor keeps a package within the robot link's 1 s
// receive time-out.
constexpr double kDefaultFrequency = 50.0;
constexpr double kMinFrequency = 2.0;
// The times --input-timeout takes, in milliseconds (0.1 s to one hour).
constexpr int64_t kMinInputTimeoutMs = 100;
constexpr int64_t kMaxInputTimeoutMs = 3600 * 1000;
// The exit status for a wrong command line (EX_USAGE).
constexpr int kExitUsage = 64;

// A host (a name or an address) and a port.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

struct Options {
  // What the command line asks for besides running.
  enum class Show { kNothing, kHelp, kVersion };

  // --controller HOST[:PORT]: the controller, an IPv4 address or a name
  // resolved at start-up. Unset: found through the dedicated link.
  std::optional<Endpoint> controller;
  // --listen ADDRESS[:PORT]: the XML-RPC and status page listener; ADDRESS is
  // numeric (IPv4, or IPv6 in brackets); port 0 asks for a free one.
  Endpoint listen{kDefaultListenAddress, kDefaultListenPort};
  bool listen_given = false;
  // --modbus ADDRESS[:PORT]: also serve the registers over Modbus TCP there;
  // ADDRESS is numeric as for --listen, port 502 unless given, 0 picks a
  // free one. Unset: no Modbus server.
  std::optional<Endpoint> modbus;
  // --dedicated-interface NAME: the interface whose IPv4 address shows that
  // the dedicated control link is present.
  std::string dedicated_interface = kDefaultDedicatedInterface;
  // --realtime PRIORITY: the exchange thread runs under SCHED_FIFO at this
  // priority (kMinRealtimePriority to kMaxRealtimePriority) with the memory
  // locked. 0: not asked for, normal priority.
  int realtime_priority = 0;
  // --trace-packages N: how many exchanged packages the trace ring keeps for
  // "getTrace" (about 1.2 KB each, allocated at start-up).
  int trace_packages = kDefaultTracePackages;
  // --allow-host NAME (repeatable): host names besides IP literals, localhost
  // and the machine's own names under which a browser may change registers.
  std::vector<std::string> allowed_hosts;
  // --writers ADDRESS[/PREFIX] (repeatable): only peers whose source address
  // lies in one of these networks may change the register image, over
  // XML-RPC and Modbus. Empty: every peer may.
  net::AddressList writers;
  // --observe ADDRESS[:PORT]: a second HTTP listener that serves the page,
  // /metrics and the read-only methods only; ADDRESS numeric as for
  // --listen, port 9602 unless given, 0 picks a free one. Unset: none.
  std::optional<Endpoint> observe;
  // --frequency HZ: the output stream rate asked of the controller (at least
  // kMinFrequency; the controller's limits decide the top).
  double frequency = kDefaultFrequency;
  // --immediate-inputs: a write that changes an input register is sent to
  // the controller at once, not with the next output package's cycle.
  bool immediate_inputs = false;
  // --enip ADDRESS[:PORT]: also be an EtherNet/IP adapter there; ADDRESS is
  // a numeric IPv4 address, port 44818 (TCP and UDP) unless given, 0 picks a
  // free one. Unset: no adapter.
  std::optional<Endpoint> enip;
  // --enip-io-port PORT: the UDP port of class 1 I/O; 0 picks a free one.
  uint16_t enip_io_port = kDefaultEnipIoPort;
  // --input-timeout SECONDS: an owner that has written none of its input
  // registers for that long loses them all; in milliseconds, 0: never.
  int64_t input_timeout_ms = 0;
  // --fault-action hold|zero: what a register carries after its owner lost it
  // by the timeout, an EtherNet/IP connection's end or idle header.
  bool fault_zero = false;
  // --health-bit INDEX: the input bit the daemon holds, 1 while some owner
  // has written within the timeout; -1: none. Needs --input-timeout.
  int health_bit = -1;
  // --ranges BITS,INTS,DOUBLES, each FIRST-LAST: the input ranges set at
  // start-up, as a first setExternIORange would set them, so that the
  // exchange starts without a client. Unset: a client sets them.
  std::optional<RegisterRanges> ranges;
  Show show = Show::kNothing;
};

// The outcome of parsing: `error` is empty on success, else one line naming
// the option or argument at fault.
struct ParseResult {
  Options options;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Parses argv[1..argc-1] (GNU getopt_long rules: "--name VALUE",
// "--name=VALUE", unambiguous abbreviations, "--" ends the options). Takes no
// positional argument. Uses getopt's global state: one thread at a time.
ParseResult parse(int argc, char* const argv[]);

// The usage text, ending in a newline; `program` is the name shown.
std::string usage(const std::string& program);

// Parses "BITS,INTS,DOUBLES", each "FIRST-LAST" in decimal, into `ranges`,
// checked as a range configuration is; empty on success, else why not.
std::string parseRanges(const std::string& text, RegisterRanges& ranges);

// "PROGRAM VERSION\n".
std::string versionText(const std::string& program);

// Splits "HOST[:PORT]" (IPv6 in brackets, or bare without a port) into
// `endpoint`, keeping its port when none is given; empty on success, else
// why not. `port_zero` allows port 0.
std::string splitHostPort(const std::string& text, bool port_zero, Endpoint& endpoint);

}  // namespace daemon_options

}  // namespace fieldbus
