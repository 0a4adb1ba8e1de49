#pragma once

// fieldbusctl's command line: the options, which stand anywhere among the
// words, and the checks of a command's words that several commands share.
// Every wrong command line ends in UsageError, whose text says what is wrong.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <xmlrpc-c/base.hpp>

#include "tools/fieldbusctl/Model.h"

namespace fieldbus {

namespace fieldbusctl {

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

// Reads `args` (without the program name) into options and words. An option
// that belongs to some commands only (see Command::options) is refused with
// any other command. Throws UsageError.
Options parseOptions(const std::vector<std::string>& args);

// Reads "http://HOST[:PORT][/PATH]" (HOST an IPv6 address in brackets, or
// not; the scheme may be left out) into the options; `what` names the source
// in a message. Throws UsageError.
void applyUrl(const std::string& url, const std::string& what, Options& o);

// `text` as a decimal integer in low..high; `what` names it in the message
// of the UsageError thrown otherwise.
int parseInt(const std::string& text, const std::string& what, long long low, long long high);

// Throws UsageError, with the command's usage line, unless the command was
// given exactly `count` arguments.
void expectArgs(const Options& o, std::size_t count);

// KIND as bit, int, double (or 0, 1, 2); throws UsageError.
Kind kindArg(const std::string& text);

// INDEX of a register of `kind`, within the kind's count; throws UsageError.
int indexArg(const std::string& text, Kind kind);

// OWNER as it travels, byte for byte; throws UsageError for a name that an
// XML-RPC call cannot carry.
xmlrpc_c::value ownerArg(const std::string& text);

// A register's value as get and set print it: true/false, an integer, or the
// double's shortest exact text.
std::string valueText(const xmlrpc_c::value& v);

}  // namespace fieldbusctl

}  // namespace fieldbus
