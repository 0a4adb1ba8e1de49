/*
 * Builds the fixed table of fieldbusctl commands, with each one's arguments, allowed options,
 * summary, long help and handler, and derives everything else from it. Lookup by name, the option
 * checks used by the command line parser, the usage line and the general help all read this one
 * table in its order. The table is a function-local static that is built on first use and lives
 * until the program ends, so pointers and references into it stay valid.
 */
#include "tools/fieldbusctl/CommandTable.h"

#include <algorithm>

#include "tools/fieldbusctl/CommandHandlers.h"

namespace fieldbus {

namespace fieldbusctl {

namespace {

// "a", "a and b", "a, b and c".
std::string joinNames(const std::vector<std::string>& names, const char* last_separator) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Every name after the first is preceded by a separator, and the last one by last_separator.
    // {"status","get","owners"} with " and " gives "status, get and owners"; one name comes back
    // alone; an empty list gives an empty string.
    if (i > 0) text += i + 1 == names.size() ? last_separator : ", ";
    text += names[i];
  }
  return text;
}

// Names come out in table order, which fixes the order of the lists in messages and help.
std::vector<std::string> namesTaking(const std::string& option) {
  std::vector<std::string> names;
  for (const Command& command : commands()) {
    if (takesOption(command.name, option)) names.push_back(command.name);
  }
  return names;
}

// The overview's column for the summaries; a longer head puts its summary
// on the next line, indented to the column.
constexpr std::size_t kSummaryColumn = 34;

}  // namespace

const std::vector<Command>& commands() {
  // Initialised once, on the first call; findCommand hands out pointers into this vector.
  static const std::vector<Command> table = {
      {"status",
       "",
       {"--json"},
       "the bridge's status; exit 0 link up, 1 down, 2 unreachable",
       "Shows the controller link, the configured ranges, the packet counters, the\n"
       "stream rate, the uptime and who may write: the writers' allow-list and the\n"
       "read-only listener, when in force (\"getBridgeStatus\"). Exit status 0 when\n"
       "the link is up, 1 when it is down, 2 when the daemon cannot be reached.\n",
       true,
       cmdStatus},
      {"watch",
       "[--interval MS]",
       {"--interval"},
       "live view of the link and of every register (q quits)",
       "A full-screen view of the link and of every register in both directions,\n"
       "refreshed every MS milliseconds (default 250, 50..10000) with two calls\n"
       "(\"getBridgeStatus\", \"getRegisterImage\"). Changed values are highlighted.\n"
       "Keys: q quits, j/k or the arrow keys scroll, Ctrl-C also quits.\n",
       true,
       cmdWatch},
      {"record",
       "[--seconds S] [--output FILE] REGISTER...",
       {"--seconds", "--output"},
       "every package's registers as CSV (out.int.3, in.bit.5)",
       "Writes every package the daemon exchanges from now on as CSV, from its trace\n"
       "(\"getTrace\"): the header seq,t_us and the REGISTER names as given, then one\n"
       "row per package: its sequence number, its receive time on the daemon's\n"
       "steady clock in microseconds, and the values (bits 0 or 1). REGISTER is\n"
       "DIRECTION.KIND.INDEX: out (from the robot) or in (to the robot), bit, int or\n"
       "double, and the index: out.int.3, in.bit.5, out.double.0 (at most 64).\n"
       "Records for S seconds (0.1..86400), or until Ctrl-C or SIGTERM without\n"
       "--seconds; writes to FILE instead of standard output. Standard error tells\n"
       "how many packages were written and how many were missed; exit status 1 when\n"
       "any were missed.\n",
       true,
       cmdRecord},
      {"get",
       "out|in bit|int|double INDEX",
       {"--json"},
       "one register: out = from the robot, in = to the robot",
       "Prints one register. out: the robot's output register (\"getOutputBoolData\",\n"
       "\"getOutputIntData\", \"getOutputDoubleData\"); when no output package has\n"
       "arrived since the link came up, standard error says that the value is not\n"
       "the robot's (\"received\": false with --json). in: the input register as\n"
       "clients wrote it (from \"getRegisterImage\"). INDEX: 0..127 for bits, 0..47\n"
       "otherwise.\n",
       true,
       cmdGet},
      {"ranges",
       "BITFIRST BITLAST INTFIRST INTLAST DBLFIRST DBLLAST",
       {},
       "set the input ranges (once per daemon run)",
       "Sets which input registers go to the robot (\"setExternIORange\"), both ends\n"
       "included: 0 <= first <= last <= 127 for bits, 47 for ints and doubles. The\n"
       "daemon accepts ranges once per run; exit status 1 when it refuses.\n",
       true,
       cmdRanges},
      {"occupy",
       "OWNER KIND INDEX",
       {},
       "hold an input register for OWNER (KIND: bit, int, double)",
       "Holds an input register for OWNER (\"occupyInput\"); KIND is bit, int or\n"
       "double (or 0, 1, 2). Exit status 1 when the daemon refuses: no ranges yet,\n"
       "outside the ranges, or held by another owner.\n",
       true,
       cmdOccupy},
      {"release",
       "OWNER KIND INDEX",
       {},
       "free an input register that OWNER holds",
       "Frees an input register (\"releaseInput\") if OWNER holds it; the value\n"
       "stays and is still sent to the robot. Looks at the holders before and after\n"
       "(\"getOccupyRelationship\"): exit status 0 when OWNER held the register and\n"
       "no longer does, 1 when OWNER did not hold it (the message names the holder).\n",
       true,
       cmdRelease},
      {"set",
       "OWNER KIND INDEX VALUE",
       {},
       "write an input register that OWNER holds",
       "Writes an input register that OWNER holds (\"setInputBoolData\",\n"
       "\"setInputIntData\", \"setInputDoubleData\"). VALUE: 0, 1, true or false for\n"
       "bits; a 32-bit integer; a finite decimal number. Exit status 1 when the\n"
       "daemon refuses (the register is not held by OWNER).\n",
       true,
       cmdSet},
      {"owners",
       "",
       {"--json"},
       "who holds which input register",
       "Lists the held input registers with their owners (\"getOccupyRelationship\"):\n"
       "bits, then ints, then doubles.\n",
       true,
       cmdOwners},
      {"modbus-map",
       "",
       {},
       "where the registers sit for Modbus TCP clients",
       "Prints where the register image sits in the Modbus tables, for a PLC\n"
       "programmer (the daemon's `--modbus ADDRESS[:PORT]` server). Needs no daemon.\n",
       false,
       cmdModbusMap},
  };
  return table;
}

const Command* findCommand(const std::string& name) {
  const std::vector<Command>& table = commands();
  // An exact, case-sensitive match; the search is linear over the few entries.
  const auto found = std::find_if(table.begin(), table.end(),
                                  [&name](const Command& command) { return name == command.name; });
  return found == table.end() ? nullptr : &*found;
}

// An unknown command name takes no option, so parseOptions refuses any command-specific option
// with it.
bool takesOption(const std::string& name, const std::string& option) {
  const Command* command = findCommand(name);
  return command != nullptr &&
         std::find(command->options.begin(), command->options.end(), option) != command->options.end();
}

// For "--json" this gives "status, get and owners", which is the text of the "belongs to" usage
// message.
std::string commandsTaking(const std::string& option) { return joinNames(namesTaking(option), " and "); }

std::string synopsisOf(const Command& command) {
  std::string synopsis = std::string("fieldbusctl ") + command.name;
  // An empty arguments string adds nothing, so status gives "fieldbusctl status [--json]" with no
  // doubled space.
  if (*command.arguments != '\0') synopsis += std::string(" ") + command.arguments;
  // Only commands whose option list names --json get the suffix; get becomes "fieldbusctl get
  // out|in bit|int|double INDEX [--json]".
  if (takesOption(command.name, "--json")) synopsis += " [--json]";
  return synopsis;
}

std::string overview() {
  std::string text =
      "usage: fieldbusctl [--url URL | [--host HOST] [--port PORT]] [--timeout MS] COMMAND [ARGS] [--json]\n"
      "\n"
      "Talks to the fieldbus daemon's XML-RPC service: at URL\n"
      "(http://HOST[:PORT][/PATH], port 9602 and path /RPC2 unless given), else at\n"
      "--host and --port, else at the URL in the environment variable FIELDBUSCTL_URL,\n"
      "else at http://127.0.0.1:9602/RPC2.\n"
      "\n"
      "commands:\n";
  for (const Command& command : commands()) {
    std::string head = std::string("  ") + command.name;
    if (*command.arguments != '\0') head += std::string(" ") + command.arguments;
    // A head shorter than the column is padded to it: "  get out|in bit|int|double INDEX" is 33
    // characters, so it gets one space. A head of exactly 34 or more moves its summary to the next
    // line, so there is always at least one space before the summary.
    if (head.size() < kSummaryColumn) {
      head.resize(kSummaryColumn, ' ');
    } else {
      head += "\n" + std::string(kSummaryColumn, ' ');
    }
    text += head + command.summary + "\n";
  }
  // Here ", " also serves as the last separator, which gives "status, get, owners" inside the
  // parentheses.
  text += "\n--json (" + joinNames(namesTaking("--json"), ", ") +
          ") prints JSON; COMMAND --help tells more.\n"
          "exit status: 0 done, 1 refused or link down, 2 daemon unreachable, 3 fault,\n"
          "unexpected answer or another failure, 64 usage error.\n";
  return text;
}

}  // namespace fieldbusctl

}  // namespace fieldbus
