// The simulator's control lines against a fake simulator: the answer to each
// line and what it changed. Commands that need a connected client are driven
// through the real process in sim_test.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/sim/SimCommands.h"
#include "tools/sim/SimState.h"

namespace fieldbus {

namespace {

using ravix_sim::CommandAnswer;
using ravix_sim::runCommand;
using ravix_sim::SimState;

// No client is ever connected; what the commands ask for is recorded.
class FakeSim : public ravix_sim::SimControl {
 public:
  SimState& state() override { return state_; }
  ravix_sim::Session* client() override { return nullptr; }
  // Counts closeClient calls; the close command calls it even though client() is null, so the
  // state test expects exactly one.
  void closeClient() override { ++closed; }
  // Each duration is kept in order, so the test can compare the whole list, here a single 1500 ms
  // entry from "refuse 1500".
  void refuse(std::chrono::milliseconds duration) override { refused.push_back(duration); }
  // What a command prints is kept apart from its answer line: stats prints its counters here and
  // answers only "ok stats".
  void print(const std::string& line) override { printed.push_back(line); }

  int closed = 0;
  std::vector<std::chrono::milliseconds> refused;
  std::vector<std::string> printed;

 private:
  SimState state_{ravix_sim::SimOptions{}};
};

TEST(SimCommandsTest, AnswersEachLine) {
  // Two limits are worth tracing: 2147483648 is one past the largest INT32, and the declare limit
  // counts repeated type-text bytes, so "ab" 30001 times is 60002 bytes and rejected while 30000
  // times is exactly 60000 and accepted.
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"launch", "error unknown command: launch"},
      {"SET output_int_register3 1", "error unknown command: SET"},
      {"  set   output_int_register3   5  ", "ok set"},
      {"set output_int_register3", "error usage: set NAME VALUE"},
      {"set input_int_register3 1", "error unknown output variable: input_int_register3"},
      {"set output_int_register3 2147483648", "error bad INT32 value: 2147483648"},
      {"toggle", "error usage: toggle NAME | toggle off"},
      {"toggle off extra", "error usage: toggle NAME | toggle off"},
      {"toggle output_int_register48", "error unknown output variable: output_int_register48"},
      {"close now", "error usage: close"},
      {"stall 100", "error no client connected"},
      {"stall 3600001", "error usage: stall MS"},
      {"refuse -5", "error usage: refuse MS"},
      {"refuse-setup 1234567890", "error usage: refuse-setup N"},
      {"mute start", "error usage: mute version|controller-version|setup-inputs|setup-outputs|start|pause N"},
      {"mute launch 1",
       "error usage: mute version|controller-version|setup-inputs|setup-outputs|start|pause N"},
      {"mute start 1234567890",
       "error usage: mute version|controller-version|setup-inputs|setup-outputs|start|pause N"},
      {"chatter", "error usage: chatter MS"},
      {"data maybe", "error usage: data on|off"},
      {"recipe-id 256", "error usage: recipe-id N (0..255)"},
      {"recipe-id 1000", "error usage: recipe-id N (0..255)"},
      {"trickle nan", "error usage: trickle BYTES_PER_S"},
      {"trickle -1", "error usage: trickle BYTES_PER_S"},
      {"declare", "error usage: declare NAME [TYPE_TEXT [REPEAT]]"},
      {"declare a \\q", "error usage: declare NAME [TYPE_TEXT [REPEAT]]"},
      {"declare a b 1234567", "error usage: declare NAME [TYPE_TEXT [REPEAT]]"},
      {"declare a ab 30001", "error usage: declare NAME [TYPE_TEXT [REPEAT]]"},  // over 60000 bytes
      {"declare a ab 30000", "ok declare"},
      {"malformed", "error usage: malformed short-length|short-data|garbage"},
      {"malformed garbage", "error no client connected"},
      {"stats x", "error usage: stats"},
  };
  for (const auto& c : cases) {
    // A fresh fake per case, so no line sees state left by an earlier one.
    FakeSim sim;
    const CommandAnswer answer = runCommand(sim, c.line);
    EXPECT_EQ(answer.line, c.answer) << '"' << c.line << '"';
    // None of these lines is quit, so none may ask the caller to stop, errors included.
    EXPECT_FALSE(answer.quit) << c.line;
  }
}

TEST(SimCommandsTest, CommandsChangeTheStateTheyName) {
  // One fake for every line, so later commands act on what earlier ones set; this is what lets the
  // two toggles of int register 1 and the two declares of int register 4 interact.
  FakeSim sim;
  for (const char* line :
       {"set output_int_register3 -2", "set output_bit_register64 true", "toggle output_int_register1",
        "toggle output_double_register2", "toggle output_int_register1", "refuse-setup 3",
        "mute setup-outputs 2", "chatter 250", "data off", "recipe-id 255", "trickle 12.5",
        "declare output_int_register3 a\\s\\x01 3", "declare output_int_register4 X",
        "declare output_int_register4", "close", "refuse 1500"}) {
    // Only the "ok " prefix is checked, since the word after it differs per command.
    ASSERT_EQ(runCommand(sim, line).line.substr(0, 3), "ok ") << line;
  }
  // A reference, so the reads at the end still see the live state after toggle off and the direct
  // write to outputs_sent.
  const SimState& state = sim.state();
  // Slots: 2 bit words, 64 bits, then integers and doubles (SimProtocol.h).
  EXPECT_EQ(state.output_values[2 + 64 + 3], 0xFFFFFFFEu);
  // Single bits start at register 64, so "output_bit_register64 true" lands in the first slot
  // after the two words and reads as 1.
  EXPECT_EQ(state.output_values[2 + 0], 1u);
  ASSERT_EQ(state.toggled.size(), 2u);
  // Toggling int register 1 again left two entries with the double second, at slot 2 + 64 + 48 + 2
  // = 116.
  EXPECT_EQ(state.toggled[1].slot, 2 + 64 + 48 + 2);
  EXPECT_EQ(state.refuse_setups, 3);
  EXPECT_EQ(state.muted.at(ravix_sim::kSetupOutputs), 2);
  EXPECT_EQ(state.chatter_ms, 250);
  EXPECT_FALSE(state.send_data);
  EXPECT_EQ(state.data_recipe_id, 255);
  EXPECT_EQ(state.trickle_bytes_per_s, 12.5);
  // The escapes resolve \s to a space and \x01 to byte 1, giving "a \x01", and REPEAT 3 writes it
  // three times.
  EXPECT_EQ(state.declared.at("output_int_register3"), std::string("a \x01"
                                                                   "a \x01"
                                                                   "a \x01"));
  EXPECT_EQ(state.declared.count("output_int_register4"), 0u) << "declare NAME alone restores the own type";
  EXPECT_EQ(sim.closed, 1);
  EXPECT_EQ(sim.refused, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});

  // "toggle off" clears every toggle at once rather than one name.
  ASSERT_EQ(runCommand(sim, "toggle off").line, "ok toggle");
  EXPECT_TRUE(state.toggled.empty());

  // Written straight into the state to show that stats reports the live counters, not values taken
  // earlier.
  sim.state().outputs_sent = 7;
  EXPECT_EQ(runCommand(sim, "stats").line, "ok stats");
  EXPECT_EQ(sim.printed,
            std::vector<std::string>{"stats outputs_sent=7 inputs_received=0 malformed=0 connections=0"});
}

TEST(SimCommandsTest, QuitIsAnsweredThenReported) {
  // Unlike "close now", which is a usage error, quit answers "ok quit" and sets the quit flag even
  // with a word after it.
  for (const char* line : {"quit", "quit now"}) {
    FakeSim sim;
    const CommandAnswer answer = runCommand(sim, line);
    EXPECT_EQ(answer.line, "ok quit") << line;
    EXPECT_TRUE(answer.quit) << line;
  }
}

}  // namespace

}  // namespace fieldbus
