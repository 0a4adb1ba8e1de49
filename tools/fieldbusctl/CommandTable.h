#pragma once

// fieldbusctl's commands as a table: one entry per command with its
// arguments, the options that belong to it, its help and its handler. The
// dispatcher, the overview that --help prints, each command's "usage:" line
// and help, and the check that an option belongs to the command given are all
// built from the table, so a command is added in one place.

#include <iosfwd>
#include <string>
#include <vector>

namespace fieldbus {

namespace fieldbusctl {

class DaemonClient;
struct Options;

// What a handler works with: the command line, the daemon's client (null
// for a command that needs no daemon) and the two output streams.
struct Invocation {
  const Options& options;
  DaemonClient* client;
  std::ostream& out;
  std::ostream& err;
};

struct Command {
  const char* name;
  // The arguments as the overview shows them after the name ("" for none).
  // --json is not among them: the overview names its commands once.
  const char* arguments;
  // The options that belong to this command (--json, --interval, --seconds,
  // --output); any other command refuses them. Those that name the daemon
  // (--url, --host, --port, --timeout) go with every command.
  std::vector<std::string> options;
  const char* summary;  // the overview's line
  const char* help;     // the text under the usage line of COMMAND --help
  bool needs_daemon;    // false: the handler gets no client
  // Carries out the command and returns the exit status. Throws UsageError
  // for wrong words, and the client's errors (TransportError, FaultError,
  // AnswerError) as they come.
  int (*run)(const Invocation& call);
};

// Every command, in the order the overview lists them.
const std::vector<Command>& commands();

// The entry named `name`, or null.
const Command* findCommand(const std::string& name);

// True when the command named `name` takes `option`.
bool takesOption(const std::string& name, const std::string& option);

// The commands that take `option`, as a message names them: "watch",
// "status, get and owners".
std::string commandsTaking(const std::string& option);

// "fieldbusctl NAME ARGUMENTS", with " [--json]" for a command that takes it.
std::string synopsisOf(const Command& command);

// What `fieldbusctl --help` prints: how the daemon is named, one line or two
// per command, the exit statuses.
std::string overview();

}  // namespace fieldbusctl

}  // namespace fieldbus
