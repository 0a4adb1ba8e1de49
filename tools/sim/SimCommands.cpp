/*
 * Turns one control line into a change of the shared simulator state or a call on the SimControl.
 * runCommand splits the line into words, finds the entry in the static table from simCommands() by
 * its first word and calls that entry's handler. Each handler checks its own word count and
 * arguments and returns a CommandResult, which runCommand maps to an "ok NAME" or "error ..."
 * answer. Handlers mostly write SimState fields that the session reads later, so a change usually
 * takes effect at the next package, set-up or write. usageOf and commandHelp format the same table
 * for errors and --help.
 */
#include "tools/sim/SimCommands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "tools/sim/SimProtocol.h"
#include "tools/sim/SimSession.h"
#include "tools/sim/SimState.h"

namespace fieldbus {

namespace ravix_sim {

namespace {

using Words = std::vector<std::string>;

// One hour in milliseconds (3 600 000), the largest duration parseMillis accepts for stall, refuse
// and chatter.
constexpr long long kMaxCommandMs = 3600 * 1000;
// Longest text a "declare" may give a type: an answer must fit one frame.
constexpr std::size_t kMaxDeclaredText = 60000;

// True for 1 to max_length decimal digits and nothing else; callers pick max_length so that stoll
// or stoi on the text cannot overflow, e.g. 9 digits stay below 10^9.
bool isDigits(const std::string& text, std::size_t max_length) {
  return !text.empty() && text.size() <= max_length &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// A duration of 0 to kMaxCommandMs milliseconds in decimal digits.
bool parseMillis(const std::string& text, std::chrono::milliseconds& out) {
  // Ten digits always fit a long long, so stoll cannot throw here; "99999999999" (11 digits) fails
  // the digit check and "4000000" fails the bound below.
  if (!isDigits(text, 10)) return false;
  const long long ms = std::stoll(text);
  if (ms > kMaxCommandMs) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

CommandResult unknownOutput(const std::string& name) {
  return CommandResult::failed("unknown output variable: " + name);
}

// Parses VALUE with the variable's own type and stores the raw pattern in its slot; adding the
// slot to demo_off makes applyDemo skip it from then on.
CommandResult set(SimControl& sim, const Words& words) {
  if (words.size() != 3) return CommandResult::usage();
  const std::optional<Variable> variable = findVariable(words[1], Direction::Output);
  if (!variable) return unknownOutput(words[1]);
  RawValue value = 0;
  if (!parseValue(variable->type, words[2], value)) {
    return CommandResult::failed(std::string("bad ") + typeName(variable->type) + " value: " + words[2]);
  }
  sim.state().output_values[static_cast<std::size_t>(variable->slot)] = value;
  sim.state().demo_off.insert(variable->slot);
  return CommandResult::ok();
}

CommandResult toggle(SimControl& sim, const Words& words) {
  if (words.size() != 2) return CommandResult::usage();
  if (words[1] == "off") {
    // Clears every toggle at once but leaves demo_off as it is, so formerly toggled variables stay
    // out of the demo and keep their last value.
    sim.state().toggled.clear();
    return CommandResult::ok();
  }
  const std::optional<Variable> variable = findVariable(words[1], Direction::Output);
  if (!variable) return unknownOutput(words[1]);
  // A variable toggled twice per package would never change: once is enough.
  std::vector<Variable>& toggled = sim.state().toggled;
  // Membership is by slot, so a second "toggle" of the same name leaves the list unchanged.
  const bool listed = std::any_of(toggled.begin(), toggled.end(),
                                  [&](const Variable& v) { return v.slot == variable->slot; });
  if (!listed) toggled.push_back(*variable);
  sim.state().demo_off.insert(variable->slot);
  return CommandResult::ok();
}

CommandResult close(SimControl& sim, const Words& words) {
  if (words.size() != 1) return CommandResult::usage();
  sim.closeClient();
  return CommandResult::ok();
}

// Needs a connected client because it acts on that session; refuse, by contrast, works with or
// without one.
CommandResult stall(SimControl& sim, const Words& words) {
  std::chrono::milliseconds ms{};
  if (words.size() != 2 || !parseMillis(words[1], ms)) return CommandResult::usage();
  Session* client = sim.client();
  if (client == nullptr) return CommandResult::failed("no client connected");
  client->stall(ms);
  return CommandResult::ok();
}

CommandResult refuse(SimControl& sim, const Words& words) {
  std::chrono::milliseconds ms{};
  if (words.size() != 2 || !parseMillis(words[1], ms)) return CommandResult::usage();
  sim.refuse(ms);
  return CommandResult::ok();
}

CommandResult refuseSetup(SimControl& sim, const Words& words) {
  if (words.size() != 2 || !isDigits(words[1], 9)) return CommandResult::usage();
  // At most 9 digits keeps N below 10^9; the session counts it down by one for each input set-up
  // it refuses.
  sim.state().refuse_setups = std::stoll(words[1]);
  return CommandResult::ok();
}

CommandResult mute(SimControl& sim, const Words& words) {
  if (words.size() != 3) return CommandResult::usage();
  const auto kind = muteKinds().find(words[1]);
  // An unknown kind and a bad count both give the usage error rather than a specific message.
  if (kind == muteKinds().end() || !isDigits(words[2], 9)) return CommandResult::usage();
  // Assigns rather than adds: "mute start 2" after "mute start 5" leaves 2 pending.
  sim.state().muted[kind->second] = std::stoll(words[2]);
  return CommandResult::ok();
}

CommandResult chatter(SimControl& sim, const Words& words) {
  std::chrono::milliseconds ms{};
  if (words.size() != 2 || !parseMillis(words[1], ms)) return CommandResult::usage();
  // The period is stored first, then startChatter restarts the client's timer with it; without a
  // client, the value is read when a session next starts its chatter.
  sim.state().chatter_ms = ms.count();
  if (Session* client = sim.client()) client->startChatter();
  return CommandResult::ok();
}

CommandResult data(SimControl& sim, const Words& words) {
  if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return CommandResult::usage();
  sim.state().send_data = words[1] == "on";
  return CommandResult::ok();
}

CommandResult recipeId(SimControl& sim, const Words& words) {
  // Three digits plus the > 255 bound keep the value within uint8_t; "256" passes isDigits but
  // fails the bound. 0 makes packages carry the output recipe's own id.
  if (words.size() != 2 || !isDigits(words[1], 3) || std::stoi(words[1]) > 255) return CommandResult::usage();
  sim.state().data_recipe_id = static_cast<uint8_t>(std::stoi(words[1]));
  return CommandResult::ok();
}

CommandResult trickle(SimControl& sim, const Words& words) {
  if (words.size() != 2) return CommandResult::usage();
  char* end = nullptr;
  const double rate = std::strtod(words[1].c_str(), &end);
  // strtod must consume the whole word; "inf" and "nan" parse but fail isfinite, and "-1" fails
  // the sign check.
  if (*end != '\0' || !std::isfinite(rate) || rate < 0.0) return CommandResult::usage();
  sim.state().trickle_bytes_per_s = rate;
  // retrickle calls writeNext, so a waiting queue starts moving under the new rate at once when no
  // write or trickle step is already in flight.
  if (Session* client = sim.client()) client->retrickle();
  return CommandResult::ok();
}

CommandResult declare(SimControl& sim, const Words& words) {
  if (words.size() < 2 || words.size() > 4) return CommandResult::usage();
  // With only NAME, the override is erased and set-ups answer the variable's real type again.
  if (words.size() == 2) {
    sim.state().declared.erase(words[1]);
    return CommandResult::ok();
  }
  std::string text;
  if (!unescapeText(words[2], text)) return CommandResult::usage();
  std::size_t repeat = 1;
  if (words.size() == 4) {
    if (!isDigits(words[3], 6)) return CommandResult::usage();
    repeat = static_cast<std::size_t>(std::stoll(words[3]));
  }
  // The size is checked before building: 5 bytes of text repeated 12000 times is exactly 60000 and
  // accepted, while 12001 times is refused. A REPEAT of 0 passes and declares an empty type text.
  if (text.size() * repeat > kMaxDeclaredText) return CommandResult::usage();
  std::string repeated;
  repeated.reserve(text.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) repeated += text;
  // Keyed by the name exactly as a client would send it, so it may be any word, including one
  // findVariable does not know.
  sim.state().declared[words[1]] = repeated;
  return CommandResult::ok();
}

CommandResult malformed(SimControl& sim, const Words& words) {
  if (words.size() != 2) return CommandResult::usage();
  Session* client = sim.client();
  if (client == nullptr) return CommandResult::failed("no client connected");
  std::string error;
  // sendMalformed fills error for an unknown kind, or for "short-data" when there is no output
  // recipe yet.
  if (!client->sendMalformed(words[1], error)) return CommandResult::failed(error);
  return CommandResult::ok();
}

CommandResult stats(SimControl& sim, const Words& words) {
  if (words.size() != 1) return CommandResult::usage();
  const SimState& state = sim.state();
  // Printed as its own line; the command's answer is still the separate "ok stats" from
  // runCommand.
  sim.print("stats outputs_sent=" + std::to_string(state.outputs_sent) + " inputs_received=" +
            std::to_string(state.inputs_received) + " malformed=" + std::to_string(state.malformed) +
            " connections=" + std::to_string(state.connections));
  return CommandResult::ok();
}

// Any words after "quit" are ignored: whoever asks to quit means it.
CommandResult quit(SimControl&, const Words&) { return CommandResult::quit(); }

}  // namespace

// Built once on the first call and returned by reference; the order here is the order commandHelp
// prints.
const std::vector<SimCommand>& simCommands() {
  static const std::vector<SimCommand> commands = {
      {"set", {{"NAME VALUE", "set an output variable; every output package carries it"}}, set},
      {"toggle",
       {{"NAME", "change an output variable before each output package: bits flip, numbers count"},
        {"off", "stop every toggle"}},
       toggle},
      {"close", {{"", "close the client's connection"}}, close},
      {"stall", {{"MS", "send nothing and stream nothing for MS milliseconds"}}, stall},
      {"refuse", {{"MS", "close the client and refuse connections for MS milliseconds"}}, refuse},
      {"refuse-setup", {{"N", "answer the next N input set-ups with IN_USE"}}, refuseSetup},
      {"mute",
       {{"version|controller-version|setup-inputs|setup-outputs|start|pause N",
         "leave the next N requests of that kind unanswered"}},
       mute},
      {"chatter", {{"MS", "send a text message every MS milliseconds; 0 stops"}}, chatter},
      {"data", {{"on|off", "send output data packages or not while streaming"}}, data},
      {"recipe-id", {{"N (0..255)", "data packages carry recipe id N; 0 for the recipe's own"}}, recipeId},
      {"trickle", {{"BYTES_PER_S", "send every byte paced at that rate; 0 stops"}}, trickle},
      {"declare",
       {{"NAME [TYPE_TEXT [REPEAT]]",
         "answer TYPE_TEXT (REPEAT times) as NAME's type in set-ups; without it,\n"
         "its own type again. TYPE_TEXT escapes: \\\\ \\n \\t \\r \\s \\xNN"}},
       declare},
      {"malformed",
       {{"short-length|short-data|garbage",
         "send one broken frame: a length below 3, a data package too short\n"
         "for the output recipe, or 64 bytes of 0xFF"}},
       malformed},
      {"stats", {{"", "print the counters: outputs sent, inputs received, malformed, connections"}}, stats},
      {"quit", {{"", "close everything and exit"}}, quit},
  };
  return commands;
}

// Example: toggle's two forms give "usage: toggle NAME | toggle off"; a form with empty arguments,
// like close's, gives just "usage: close".
std::string usageOf(const SimCommand& command) {
  std::string usage = "usage:";
  for (std::size_t i = 0; i < command.forms.size(); ++i) {
    if (i > 0) usage += " |";
    usage += ' ';
    usage += command.name;
    if (*command.forms[i].arguments != '\0') {
      usage += ' ';
      usage += command.forms[i].arguments;
    }
  }
  return usage;
}

CommandAnswer runCommand(SimControl& sim, const std::string& line) {
  std::istringstream stream(line);
  Words words;
  // operator>> splits at any run of white space, so no word ever contains a space; declare's \s
  // escape is the way to put one into text.
  for (std::string word; stream >> word;) words.push_back(word);
  // A blank or all-space line yields an empty answer line.
  if (words.empty()) return {};
  const std::string& name = words[0];
  const auto& commands = simCommands();
  const auto command = std::find_if(commands.begin(), commands.end(),
                                    [&name](const SimCommand& entry) { return name == entry.name; });
  if (command == commands.end()) return {"error unknown command: " + name};
  // Handlers get the full word list with the name first, so words[1] is the first argument.
  const CommandResult result = command->run(sim, words);
  switch (result.kind) {
    case CommandResult::Kind::OK:
      return {"ok " + name};
    case CommandResult::Kind::USAGE:
      return {"error " + usageOf(*command)};
    case CommandResult::Kind::FAILED:
      return {"error " + result.error};
    case CommandResult::Kind::QUIT:
      return {"ok " + name, true};
  }
  // Reached only for a kind outside the four enumerators.
  return {};
}

std::string commandHelp() {
  std::string help;
  for (const SimCommand& command : simCommands()) {
    for (const SimCommand::Form& form : command.forms) {
      help += std::string("  ") + command.name;
      if (*form.arguments != '\0') help += std::string(" ") + form.arguments;
      help += "\n      ";
      // Copies the help character by character so that every embedded newline is followed by the
      // six-space indent, keeping two-line help texts aligned.
      for (const char* c = form.help; *c != '\0'; ++c) {
        help += *c;
        if (*c == '\n') help += "      ";
      }
      help += '\n';
    }
  }
  return help;
}

}  // namespace ravix_sim

}  // namespace fieldbus
