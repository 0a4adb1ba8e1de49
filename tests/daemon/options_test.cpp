// The daemon's command line: the parser on a table of command lines, and the
// real program's answer to a wrong one, to --help and to --version.

#include "daemon/Options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace fieldbus {

namespace {

using daemon_options::Options;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a real argv for daemon_options::parse from plain strings, so each table case reads like
// the words typed after the program name. For example, {"--help"} becomes argc 2 with argv
// {"fieldbus_daemon", "--help", nullptr}.
daemon_options::ParseResult parseArgs(std::vector<std::string> args) {
  // The program name goes first because the parser, like main, sees the options only from index 1
  // on.
  args.insert(args.begin(), "fieldbus_daemon");
  std::vector<char*> argv;
  // data() gives a writable char* in C++17. The pointers stay valid because args is not resized
  // after this loop and lives until parse returns.
  for (auto& arg : args) argv.push_back(arg.data());
  // A trailing null matches the argv[argc] == nullptr that a real main receives.
  argv.push_back(nullptr);
  // argc counts the program name but not the trailing null.
  return daemon_options::parse(static_cast<int>(args.size()), argv.data());
}

// Controller, listener and interface after a successful parse, as one text:
// "controller HOST:PORT|discover listen HOST:PORT given|default if NAME show N
// [realtime P]".
std::string summary(const Options& o) {
  std::string text = "controller ";
  // An absent controller prints as "discover", so a case without --controller expects that word in
  // place of HOST:PORT.
  text += o.controller ? o.controller->host + ":" + std::to_string(o.controller->port) : "discover";
  text += " listen " + o.listen.host + ":" + std::to_string(o.listen.port) +
          (o.listen_given ? " given" : " default");
  // show is printed as its integer value. The tables expect 0 by default, 1 after any --help, and
  // 2 after --version alone.
  text += " if " + o.dedicated_interface + " show " + std::to_string(static_cast<int>(o.show));
  // A priority of 0 means --realtime was not given, so the word appears only for accepted values
  // from 1 up.
  if (o.realtime_priority != 0) text += " realtime " + std::to_string(o.realtime_priority);
  // Hosts are printed in the order the parser stored them. The allow-host case checks that both
  // spellings, with a space or with '=', are kept in command-line order.
  for (const std::string& host : o.allowed_hosts) text += " allow " + host;
  // Only a value other than the default is printed. That is why the trace cases expect "trace 100"
  // while the plain cases have no trace part.
  if (o.trace_packages != daemon_options::kDefaultTracePackages)
    text += " trace " + std::to_string(o.trace_packages);
  // The "--frequency 50" case expects no frequency part, so that case holds only while 50 equals
  // kDefaultFrequency.
  if (o.frequency != daemon_options::kDefaultFrequency) {
    // A stream prints a double in its shortest usual form, as 500, 2 or 62.5. std::to_string would
    // give "500.000000" instead.
    std::ostringstream hz;
    hz << o.frequency;
    text += " frequency " + hz.str();
  }
  if (o.immediate_inputs) text += " immediate";
  return text;
}

// Each command line here must parse, and its summary must match exactly. The cases cover default
// ports (30004 for the controller, 9602 for the listener), brackets dropped from IPv6 listeners,
// unambiguous prefixes such as --cont and --lis, and --help winning over --version in any order.
TEST(OptionsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0"},
      {{"--controller", "10.0.0.5"},
       "controller 10.0.0.5:30004 listen 0.0.0.0:9602 default if enp1s0 show 0"},
      {{"--controller=robot-2.cell_a:31000"},
       "controller robot-2.cell_a:31000 listen 0.0.0.0:9602 default if enp1s0 show 0"},
      {{"--listen", "127.0.0.1:0"}, "controller discover listen 127.0.0.1:0 given if enp1s0 show 0"},
      {{"--listen", "192.0.2.1"}, "controller discover listen 192.0.2.1:9602 given if enp1s0 show 0"},
      {{"--listen", "[::1]:9700"}, "controller discover listen ::1:9700 given if enp1s0 show 0"},
      {{"--listen", "::"}, "controller discover listen :::9602 given if enp1s0 show 0"},
      {{"--dedicated-interface", "eth0.5"},
       "controller discover listen 0.0.0.0:9602 default if eth0.5 show 0"},
      {{"--dedicated-interface=wlan0"}, "controller discover listen 0.0.0.0:9602 default if wlan0 show 0"},
      {{"--cont", "h", "--lis", "0.0.0.0:1"}, "controller h:30004 listen 0.0.0.0:1 given if enp1s0 show 0"},
      {{"--realtime", "1"}, "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0 realtime 1"},
      {{"--allow-host", "cell3.plant.example", "--allow-host=hmi-2"},
       "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0 allow cell3.plant.example allow "
       "hmi-2"},
      {{"--trace-packages", "100"},
       "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0 trace 100"},
      {{"--trace-packages=100000"},
       "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0 trace 100000"},
      {{"--frequency", "500", "--immediate-inputs"},
       "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0 frequency 500 immediate"},
      {{"--frequency=2"}, "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0 frequency 2"},
      {{"--frequency", "62.5"},
       "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0 frequency 62.5"},
      {{"--frequency", "50"}, "controller discover listen 0.0.0.0:9602 default if enp1s0 show 0"},
      {{"--help", "--help", "--version", "--version"},
       "controller discover listen 0.0.0.0:9602 default if enp1s0 show 1"},
      {{"--help"}, "controller discover listen 0.0.0.0:9602 default if enp1s0 show 1"},
      {{"--version", "--help"}, "controller discover listen 0.0.0.0:9602 default if enp1s0 show 1"},
      {{"--version"}, "controller discover listen 0.0.0.0:9602 default if enp1s0 show 2"},
  };
  // SCOPED_TRACE prints the case's arguments with any failure below, since the table rows have no
  // names of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = parseArgs(c.args);
    // A failed ASSERT returns from the whole test, so the later cases are skipped. The streamed
    // error says why the parse refused this line.
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(summary(result.options), c.expected);
  }
}

// Each command line here must be refused. Its error text must contain the expected fault and fit
// on one line.
TEST(OptionsTest, RefusedCommandLinesNameTheFault) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases also show that a value is taken from the next word even when it looks like an option
  // ("--controller --listen"). A control character in a value is shown as '?', and a 254-character
  // host is over the 253 limit.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus=1'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--help=1"}, "option '--help' takes no value"},
      {{"--controller"}, "option '--controller' needs a value"},
      {{"--controller", ""}, "--controller '': no host or address before the port"},
      {{"--controller", ":30004"}, "--controller ':30004': no host or address before the port"},
      {{"--controller", "h:0"}, "--controller 'h:0': the port must be a number from 1 to 65535"},
      {{"--controller", "h:65536"}, "--controller 'h:65536': the port must be a number from 1 to 65535"},
      {{"--controller", "h:"}, "--controller 'h:': the port must be a number from 1 to 65535"},
      {{"--controller", "h:+5"}, "--controller 'h:+5': the port must be a number from 1 to 65535"},
      {{"--controller", "h:5x"}, "--controller 'h:5x': the port must be a number from 1 to 65535"},
      {{"--controller", "[::1]:30004"}, "--controller '[::1]:30004': the controller link is IPv4 only"},
      {{"--controller", "bad host"}, "--controller 'bad host': not a host name or address"},
      {{"--controller", "--listen"}, "--controller '--listen': not a host name or address"},
      {{"--controller", "a\nb"}, "--controller 'a?b': not a host name or address"},
      {{"--controller", std::string(254, 'a')}, "the host name is longer than 253 characters"},
      {{"--listen", "localhost:9602"}, "--listen 'localhost:9602': not a numeric IPv4 or IPv6 address"},
      {{"--listen", "127.0.0.1:70000"},
       "--listen '127.0.0.1:70000': the port must be a number from 0 to 65535"},
      {{"--listen", "[::1"}, "--listen '[::1': no ']' after the IPv6 address"},
      {{"--listen", "[::1]9"}, "--listen '[::1]9': expected ':PORT' after ']'"},
      {{"--dedicated-interface", ""}, "--dedicated-interface '': an interface name has 1 to 15 characters"},
      {{"--dedicated-interface", "sixteen-chars-xx"}, "an interface name has 1 to 15 characters"},
      {{"--dedicated-interface", "a/b"}, "--dedicated-interface 'a/b': not an interface name"},
      {{"--dedicated-interface", ".."}, "--dedicated-interface '..': not an interface name"},
      {{"--realtime"}, "option '--realtime' needs a value"},
      {{"--realtime", "0"}, "--realtime '0': the priority must be a number from 1 to 99"},
      {{"--allow-host", "a b"}, "--allow-host 'a b': not a host name"},
      {{"--allow-host", ""}, "--allow-host '': not a host name"},
      {{"--trace-packages", "99"},
       "--trace-packages '99': the number of packages must be from 100 to 100000"},
      {{"--trace-packages", "100001"},
       "--trace-packages '100001': the number of packages must be from 100 to 100000"},
      {{"--trace-packages", "5k"},
       "--trace-packages '5k': the number of packages must be from 100 to 100000"},
      {{"--realtime", "100"}, "--realtime '100': the priority must be a number from 1 to 99"},
      {{"--frequency"}, "option '--frequency' needs a value"},
      {{"--frequency", "1.9"}, "--frequency '1.9': the frequency must be a number of Hz from 2 up"},
      {{"--frequency", "-50"}, "--frequency '-50': the frequency must be a number of Hz from 2 up"},
      {{"--frequency", "nan"}, "--frequency 'nan': the frequency must be a number of Hz from 2 up"},
      {{"--frequency", "inf"}, "--frequency 'inf': the frequency must be a number of Hz from 2 up"},
      {{"--frequency", "50Hz"}, "--frequency '50Hz': the frequency must be a number of Hz from 2 up"},
      {{"--frequency", ""}, "--frequency '': the frequency must be a number of Hz from 2 up"},
      {{"--immediate-inputs=yes"}, "option '--immediate-inputs' takes no value"},
      {{"--realtime", "-5"}, "--realtime '-5': the priority must be a number from 1 to 99"},
      {{"--realtime", "+5"}, "--realtime '+5': the priority must be a number from 1 to 99"},
      {{"--realtime", "10x"}, "--realtime '10x': the priority must be a number from 1 to 99"},
      {{"--realtime", ""}, "--realtime '': the priority must be a number from 1 to 99"},
      {{"--realtime", "99999999999"}, "--realtime '99999999999': the priority must be a number from 1 to 99"},
      // A second value of a single-valued option, in any spelling, is refused
      // rather than silently replacing the first.
      {{"--controller", "10.0.0.5:1", "--controller", "10.0.0.6:65535"},
       "option '--controller' is given more than once"},
      {{"--realtime=99", "--realtime", "10"}, "option '--realtime' is given more than once"},
      {{"--listen", "127.0.0.1", "--lis=127.0.0.1"}, "option '--listen' is given more than once"},
      {{"--modbus", "127.0.0.1", "--trace-packages", "100", "--modbus", "127.0.0.1:5020"},
       "option '--modbus' is given more than once"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"--listen", "127.0.0.1", "extra"}, "unexpected argument 'extra'"},
  };
  // The same loop serves every case. Because HasSubstr checks only part of the error, a case may
  // give just the distinctive end of the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = parseArgs(c.args);
    ASSERT_FALSE(result.ok());
    // Matching a substring lets the error carry the option and value as a prefix, as most
    // expectations here include it.
    EXPECT_THAT(result.error, HasSubstr(c.error));
    // The error must be a single line. The program test compares only the first line of output, so
    // a newline inside an error would cut the message short.
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
  }
}

// --input-timeout, --fault-action and --health-bit: off, hold and none by
// default; a bad value or a health bit without a timeout names the option.
TEST(OptionsTest, FailSafeInputs) {
  // Timeouts are seconds turned into milliseconds: 2 gives 2000, 0.25 gives 250 and 3600 gives
  // 3600000. The cases show 0.05 and 3601 are refused. A health bit of -1 means none.
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "TIMEOUT_MS ACTION BIT" or the error
  };
  const std::vector<Case> cases = {
      {{}, "0 hold -1"},
      {{"--input-timeout", "2"}, "2000 hold -1"},
      {{"--input-timeout=0.25", "--fault-action", "zero", "--health-bit", "127"}, "250 zero 127"},
      {{"--health-bit", "0", "--input-timeout", "3600"}, "3600000 hold 0"},
      {{"--fault-action", "zero"}, "0 zero -1"},
      {{"--input-timeout", "0.05"}, "--input-timeout '0.05': the timeout must be a number of seconds"},
      {{"--input-timeout", "3601"}, "--input-timeout '3601': the timeout must be a number of seconds"},
      {{"--input-timeout", "2s"}, "--input-timeout '2s': the timeout must be a number of seconds"},
      {{"--input-timeout", "-1"}, "--input-timeout '-1': the timeout must be a number of seconds"},
      {{"--fault-action", "Zero"}, "--fault-action 'Zero': the action must be hold or zero"},
      {{"--health-bit", "128", "--input-timeout", "1"}, "--health-bit '128': the bit register must be"},
      {{"--health-bit", "-1", "--input-timeout", "1"}, "--health-bit '-1': the bit register must be"},
      {{"--health-bit", "3"}, "--health-bit needs --input-timeout"},
      {{"--health-bit", "3", "--input-timeout", "1", "--ranges", "4-10,0-1,0-1"},
       "--health-bit 3 lies outside the bit range of --ranges"},
  };
  // Successes and failures share one table. A row meant to succeed that is refused still fails,
  // because a text like "2000 hold -1" never appears inside an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = parseArgs(c.args);
    // A refused line is judged only by its error text. The parsed fields are read only after a
    // successful parse.
    if (!result.ok()) {
      EXPECT_THAT(result.error, HasSubstr(c.expected));
      continue;
    }
    const Options& o = result.options;
    // Formats the three fields the same way as the expected text, for example "250 zero 127".
    EXPECT_EQ(std::to_string(o.input_timeout_ms) + (o.fault_zero ? " zero " : " hold ") +
                  std::to_string(o.health_bit),
              c.expected);
  }
}

// A value that looks like an option after "--" is an argument, and refused.
TEST(OptionsTest, DoubleDashEndsTheOptions) {
  // After "--" the parser stops reading options. A later "--help" is a plain argument, and plain
  // arguments are refused, so the help text is not shown.
  const auto result = parseArgs({"--", "--help"});
  EXPECT_EQ(result.error, "unexpected argument '--help'");
}

// --modbus: off unless given; a numeric address as for --listen, port 502
// unless given, 0 for a free one; a wrong value names the option.
TEST(OptionsTest, ModbusEndpoint) {
  // An absent --modbus prints as "off". The "--listen" case shows that setting the listener does
  // not turn Modbus on.
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "off", "HOST:PORT" or the error
  };
  const std::vector<Case> cases = {
      {{}, "off"},
      {{"--listen", "127.0.0.1:0"}, "off"},
      {{"--modbus", "192.0.2.7"}, "192.0.2.7:502"},
      {{"--modbus=127.0.0.1:1502"}, "127.0.0.1:1502"},
      {{"--modbus", "127.0.0.1:0"}, "127.0.0.1:0"},
      {{"--modbus", "[::1]:5020"}, "::1:5020"},
      {{"--modbus", "plc-net"}, "--modbus 'plc-net': not a numeric IPv4 or IPv6 address"},
      {{"--modbus", "127.0.0.1:65536"},
       "--modbus '127.0.0.1:65536': the port must be a number from 0 to 65535"},
      {{"--modbus"}, "option '--modbus' needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = parseArgs(c.args);
    if (!result.ok()) {
      EXPECT_THAT(result.error, HasSubstr(c.expected));
      continue;
    }
    const auto& modbus = result.options.modbus;
    // A missing endpoint prints "off", otherwise HOST:PORT with any IPv6 brackets dropped, as in
    // "::1:5020".
    EXPECT_EQ(modbus ? modbus->host + ":" + std::to_string(modbus->port) : "off", c.expected);
  }
}

// --enip: off unless given; a numeric IPv4 address, port 44818 unless given;
// --enip-io-port: 2222 unless given, 0 for a free one.
TEST(OptionsTest, EnipEndpoint) {
  // Unlike --modbus, an IPv6 --enip address is refused with its own message rather than accepted.
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "off", "HOST:PORT io PORT" or the error
  };
  const std::vector<Case> cases = {
      {{}, "off"},
      {{"--enip", "192.0.2.7"}, "192.0.2.7:44818 io 2222"},
      {{"--enip", "127.0.0.1:0", "--enip-io-port", "0"}, "127.0.0.1:0 io 0"},
      {{"--enip", "[::1]:44818"}, "--enip '[::1]:44818': EtherNet/IP is IPv4 only"},
      {{"--enip", "plc-net"}, "--enip 'plc-net': not a numeric IPv4 or IPv6 address"},
      {{"--enip", "0.0.0.0", "--enip-io-port", "65536"}, "--enip-io-port '65536': not a port (0 to 65535)"},
      {{"--enip", "0.0.0.0", "--enip-io-port", "22x"}, "--enip-io-port '22x': not a port (0 to 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = parseArgs(c.args);
    if (!result.ok()) {
      EXPECT_THAT(result.error, HasSubstr(c.expected));
      continue;
    }
    const auto& enip = result.options.enip;
    // The I/O port is printed only when --enip is present. It still appears with its default of
    // 2222 when --enip-io-port is not given.
    EXPECT_EQ(enip ? enip->host + ":" + std::to_string(enip->port) + " io " +
                         std::to_string(result.options.enip_io_port)
                   : "off",
              c.expected);
  }
}

// --writers: repeatable networks, each shown as the daemon logs it; a value
// that is no numeric network names the option. --observe: as --modbus, with
// port 9602 unless given.
TEST(OptionsTest, WritersAndReadOnlyListener) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "writers N,N observe HOST:PORT|off", or the error
  };
  const std::vector<Case> cases = {
      {{}, "writers  observe off"},
      {{"--writers", "192.168.10.5", "--writers=192.168.20.0/24", "--writers", "fd00:1::/64"},
       "writers 192.168.10.5/32,192.168.20.0/24,fd00:1::/64 observe off"},
      {{"--observe", "10.20.0.5"}, "writers  observe 10.20.0.5:9602"},
      {{"--observe", "[::1]:0", "--writers", "::ffff:10.0.0.1"}, "writers 10.0.0.1/32 observe ::1:0"},
      {{"--writers", "plc.cell"}, "--writers 'plc.cell': not a numeric IPv4 or IPv6 address"},
      {{"--writers", "10.0.0.0/"},
       "--writers '10.0.0.0/': the prefix length after '/' must be a number from 0 to 32"},
      {{"--writers", "10.0.0.0/33"}, "--writers '10.0.0.0/33': the prefix length"},
      {{"--writers", "10.0.0.5/24"}, "--writers '10.0.0.5/24': bits are set after the prefix"},
      {{"--writers"}, "option '--writers' needs a value"},
      {{"--observe", "plant"}, "--observe 'plant': not a numeric IPv4 or IPv6 address"},
      {{"--observe", "10.0.0.1:99999"},
       "--observe '10.0.0.1:99999': the port must be a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = parseArgs(c.args);
    if (!result.ok()) {
      EXPECT_THAT(result.error, HasSubstr(c.expected));
      continue;
    }
    // Joins the networks with commas in their stored order. With none, the text is empty, which
    // gives the double space in "writers  observe off".
    std::string writers;
    for (const net::Network& n : result.options.writers.networks()) {
      writers += (writers.empty() ? "" : ",") + net::networkText(n);
    }
    const auto& observe = result.options.observe;
    EXPECT_EQ("writers " + writers + " observe " +
                  (observe ? observe->host + ":" + std::to_string(observe->port) : std::string("off")),
              c.expected);
  }
}

// --ranges takes exactly the ranges setExternIORange accepts, in one form.
TEST(OptionsTest, Ranges) {
  // Every accepted value must round-trip to the same text and satisfy rangesValid. Every refused
  // one must start with the option, the quoted value and the expected reason.
  struct Case {
    std::string value;
    std::string expected;  // "B-B,I-I,D-D" as parsed, or the error
  };
  // This is the shared message for any value that is not three FIRST-LAST pairs of plain digits.
  // It covers a wrong separator, a space, a sign, a trailing letter, a wrong count, an empty value
  // or a number too large to read.
  const std::string form = "expected BITS,INTS,DOUBLES, each FIRST-LAST";
  const std::vector<Case> cases = {
      {"0-127,0-47,0-47", "0-127,0-47,0-47"},
      {"5-5,47-47,0-0", "5-5,47-47,0-0"},
      {"64-100,10-20,0-1", "64-100,10-20,0-1"},
      {"0-128,0-47,0-47", "the bit range must lie within 0-127, its first register not above its last"},
      {"0-127,0-48,0-47", "the integer range must lie within 0-47"},
      {"0-127,0-47,0-48", "the double range must lie within 0-47"},
      {"10-9,0-47,0-47", "the bit range must lie within 0-127"},
      {"0-127,-1-47,0-47", form},
      {"0-127,0-47", form},
      {"0-127,0-47,0-47,0-1", form},
      {"0-127;0-47;0-47", form},
      {"0..127,0-47,0-47", form},
      {"0-127, 0-47,0-47", form},
      {"0-127,0-47,+0-47", form},
      {"0-127,0-47,0-47x", form},
      {"0-4294967296,0-47,0-47", form},
      {"", form},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = parseArgs({"--ranges", c.value});
    if (!result.ok()) {
      // StartsWith pins the whole prefix "--ranges 'VALUE': REASON". Only the end of the message
      // is left free.
      EXPECT_THAT(result.error, StartsWith("--ranges '" + c.value + "': " + c.expected));
      continue;
    }
    ASSERT_TRUE(result.options.ranges.has_value());
    const RegisterRanges& r = *result.options.ranges;
    EXPECT_EQ(std::to_string(r.bit_first) + "-" + std::to_string(r.bit_last) + "," +
                  std::to_string(r.int_first) + "-" + std::to_string(r.int_last) + "," +
                  std::to_string(r.double_first) + "-" + std::to_string(r.double_last),
              c.expected);
    // Ties the parser to rangesValid, so nothing accepted here would be refused later by that
    // check.
    EXPECT_TRUE(rangesValid(r));
  }
  // Without --ranges the optional stays empty, rather than holding full default ranges.
  EXPECT_FALSE(parseArgs({}).options.ranges.has_value());
  // Like the other single-valued options, a second --ranges is refused even when both values are
  // the same.
  EXPECT_EQ(parseArgs({"--ranges", "0-1,0-1,0-1", "--ranges", "0-1,0-1,0-1"}).error,
            "option '--ranges' is given more than once");
}

// The synopsis must match exactly, wrapped and indented under the program name. Every text line
// must fit in 79 columns, and each listed option must have a line of its own in the detailed list.
TEST(OptionsTest, UsageListsEveryOption) {
  const std::string text = daemon_options::usage("fieldbus_daemon");
  EXPECT_THAT(text, StartsWith("usage: fieldbus_daemon [--controller HOST[:PORT]] [--listen ADDRESS[:PORT]]\n"
                               "                       [--dedicated-interface NAME] [--realtime PRIORITY]\n"
                               "                       [--modbus ADDRESS[:PORT]] [--trace-packages N]\n"
                               "                       [--allow-host NAME] [--writers ADDRESS[/PREFIX]]\n"
                               "                       [--observe ADDRESS[:PORT]] [--frequency HZ]\n"
                               "                       [--immediate-inputs] [--enip ADDRESS[:PORT]]\n"
                               "                       [--enip-io-port PORT] [--input-timeout SECONDS]\n"
                               "                       [--fault-action hold|zero] [--health-bit INDEX]\n"
                               "                       [--ranges BITS,INTS,DOUBLES] [--help] [--version]\n"));
  // Walks the text newline by newline and checks each line's length against the 79-column limit.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
    start = end + 1;
  }
  // Each entry is enclosed by newlines and indented by two spaces. The bracketed synopsis mentions
  // cannot match, so only a detail line for that option does.
  for (const char* line :
       {"\n  --controller HOST[:PORT]\n", "\n  --listen ADDRESS[:PORT]\n", "\n  --dedicated-interface NAME\n",
        "\n  --realtime PRIORITY\n", "\n  --modbus ADDRESS[:PORT]\n", "\n  --trace-packages N\n",
        "\n  --allow-host NAME\n", "\n  --writers ADDRESS[/PREFIX]\n", "\n  --observe ADDRESS[:PORT]\n",
        "\n  --frequency HZ\n", "\n  --immediate-inputs\n", "\n  --enip ADDRESS[:PORT]\n",
        "\n  --enip-io-port PORT\n", "\n  --ranges BITS,INTS,DOUBLES\n", "\n  --help\n", "\n  --version\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

// The program itself: a wrong command line says what is wrong in one line,
// then the usage, on standard error, and exits 64 before starting anything
// (no log entry); --help and --version exit 0.
TEST(OptionsProgramTest, AnswersWithoutStarting) {
  // Runs the built daemon with each command line. It checks the exit status and the first output
  // line, and that nothing logged at INFO level.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  // The status is 64 for a refused line and 0 for --help and --version. An error line starts with
  // the program name and a colon, and the --writers case shows the full hint that names the real
  // network.
  const std::vector<Case> cases = {
      {{"--controller", "h:99999"},
       64,
       "fieldbus_daemon: --controller 'h:99999': the port must be a number from 1 to 65535"},
      {{"--frobnicate"}, 64, "fieldbus_daemon: unknown option '--frobnicate'"},
      {{"--writers", "10.0.0.5/24"},
       64,
       "fieldbus_daemon: --writers '10.0.0.5/24': bits are set after the prefix; the network is 10.0.0.0/24, "
       "a single address is written without a prefix"},
      {{"--observe", "plant-net"},
       64,
       "fieldbus_daemon: --observe 'plant-net': not a numeric IPv4 or IPv6 address"},
      {{"--controller", "127.0.0.1", "--controller", "127.0.0.2"},
       64,
       "fieldbus_daemon: option '--controller' is given more than once"},
      {{"--help"}, 0, "usage: fieldbus_daemon [--controller HOST[:PORT]] [--listen ADDRESS[:PORT]]"},
      {{"--version"}, 0, "fieldbus_daemon " FIELDBUS_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The child's argv[0] is the daemon's path from FIELDBUS_DAEMON_PATH, followed by the case's
    // arguments.
    std::vector<std::string> argv = {FIELDBUS_DAEMON_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test_support::ChildProcess daemon(argv);
    // waitExit gives a value only if the child ended within 10 seconds. A daemon that started
    // running instead fails the ASSERT that follows.
    const auto status = daemon.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    // WIFEXITED is true only for a normal exit, not a death by signal, and only then is
    // WEXITSTATUS meaningful.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    daemon.stop();
    const std::string output = daemon.output();
    // Compares everything before the first newline. For a refused line this is the single error
    // line, checked exactly rather than by substring.
    EXPECT_EQ(output.substr(0, output.find('\n')), c.first_line);
    // The absence of "[INFO]" shows the daemon answered before starting anything that logs.
    EXPECT_EQ(output.find("[INFO]"), std::string::npos) << output;
    if (c.status == 64) {
      // The leading newline requires the usage to begin on a line of its own after the error.
      EXPECT_THAT(output, HasSubstr("\nusage: fieldbus_daemon "));
    }
  }
}

}  // namespace

}  // namespace fieldbus
