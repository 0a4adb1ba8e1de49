#pragma once

// The simulator's control lines as a table: one entry per command with its
// argument forms, help text and handler. The dispatcher, the "usage:" errors
// and the help that --help prints are all built from the table, so a command
// is added in one place.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace fieldbus {

namespace ravix_sim {

class Session;
struct SimState;

// What the commands act on; ControllerSim implements it on the loop thread.
class SimControl {
 public:
  virtual SimState& state() = 0;
  // The connected client, or null when none is connected.
  virtual Session* client() = 0;
  // Closes the connected client, if any.
  virtual void closeClient() = 0;
  // Closes the client and the listener; listens again after `duration`.
  virtual void refuse(std::chrono::milliseconds duration) = 0;
  // Prints one line of output besides the command's answer.
  virtual void print(const std::string& line) = 0;

 protected:
  ~SimControl() = default;
};

// What a handler reports back to the dispatcher.
struct CommandResult {
  enum class Kind { OK, USAGE, FAILED, QUIT };

  static CommandResult ok() { return {Kind::OK, {}}; }
  // The words do not fit any form of the command.
  static CommandResult usage() { return {Kind::USAGE, {}}; }
  static CommandResult failed(std::string why) { return {Kind::FAILED, std::move(why)}; }
  static CommandResult quit() { return {Kind::QUIT, {}}; }

  Kind kind;
  std::string error;  // with FAILED
};

struct SimCommand {
  // One way of calling the command: its arguments as the help shows them
  // ("" for none) and what it does.
  struct Form {
    const char* arguments;
    const char* help;
  };

  const char* name;
  std::vector<Form> forms;
  // Carries out the command; `words` are the line's words, the name first.
  CommandResult (*run)(SimControl& sim, const std::vector<std::string>& words);
};

// Every command, in the order the help lists them.
const std::vector<SimCommand>& simCommands();

// "usage: NAME ARGS", the forms joined by " | ".
std::string usageOf(const SimCommand& command);

// The answer to one control line.
struct CommandAnswer {
  std::string line;   // "ok NAME" or "error TEXT"; empty for a blank line
  bool quit = false;  // the line was "quit"
};

// Splits `line` into words at white space and carries out the command the
// first word names.
CommandAnswer runCommand(SimControl& sim, const std::string& line);

// For --help: each form as "  NAME ARGS", its help indented below it.
std::string commandHelp();

}  // namespace ravix_sim

}  // namespace fieldbus
