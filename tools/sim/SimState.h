#pragma once

// What the simulator keeps beyond a single connection: its options, the
// values it streams and the misbehaviour the control lines switched on.
// Shared by the listener, the session and the commands; everything runs on
// the loop thread, so nothing here is locked.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/SimProtocol.h"

namespace fieldbus {

namespace ravix_sim {

struct SimOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 30004;  // 0 picks a free port
  double rate = 0.0;      // stream rate in Hz; 0 streams at each output set-up's frequency
  bool print_inputs = false;
  bool demo = false;    // stream the demo's lively values (SimDemo.h)
  std::string control;  // "ADDRESS:PORT" of the control listener; empty for none
};

struct SimState {
  explicit SimState(SimOptions opts) : options(std::move(opts)) { output_values.fill(0); }

  // Recipe ids run 1..255 and wrap; 0 is never handed out.
  uint8_t nextRecipeId() {
    const uint8_t id = next_recipe_id;
    next_recipe_id = next_recipe_id == 255 ? 1 : static_cast<uint8_t>(next_recipe_id + 1);
    return id;
  }

  SimOptions options;
  std::array<RawValue, kSlotCount> output_values;  // set by "set", streamed to the client
  // When the demo's time began, and the slots "set" or "toggle" took out of it.
  std::chrono::steady_clock::time_point demo_start = std::chrono::steady_clock::now();
  std::set<int> demo_off;
  std::vector<Variable> toggled;  // changed before every output package sent
  uint8_t next_recipe_id = 1;
  long long refuse_setups = 0;                  // input set-ups still to answer with "IN_USE"
  std::map<uint8_t, long long> muted;           // requests of a type still to leave unanswered
  std::map<std::string, std::string> declared;  // type text answered for a variable instead of its own
  long long chatter_ms = 0;                     // a text message every so many ms; 0 for none
  bool send_data = true;                        // the stream sends data packages
  uint8_t data_recipe_id = 0;                   // id carried by data packages; 0 for the recipe's own
  double trickle_bytes_per_s = 0.0;             // every byte sent paced at this rate; 0 for none
  unsigned long long outputs_sent = 0;
  unsigned long long inputs_received = 0;
  unsigned long long malformed = 0;
  unsigned long long connections = 0;
};

// The request kinds that "mute" can leave unanswered, by package type.
const std::map<std::string, uint8_t>& muteKinds();
// The "mute" name of package type `type`; "?" for a type without one.
const char* muteKindName(uint8_t type);

// Prints `line` and a newline on standard output and flushes at once: tests
// read the simulator's output through a pipe.
void printLine(const std::string& line);

}  // namespace ravix_sim

}  // namespace fieldbus
