/*
 * Maps "mute" names to request package types and back, and prints lines to standard output, each
 * flushed at once.
 */
#include "tools/sim/SimState.h"

#include <cstdio>

namespace fieldbus {

namespace ravix_sim {

const std::map<std::string, uint8_t>& muteKinds() {
  static const std::map<std::string, uint8_t> kinds = {
      {"version", kRequestProtocolVersion},
      {"controller-version", kGetControllerVersion},
      {"setup-inputs", kSetupInputs},
      {"setup-outputs", kSetupOutputs},
      {"start", kStart},
      {"pause", kPause},
  };
  return kinds;
}

const char* muteKindName(uint8_t type) {
  // Linear scan in name order over the six entries; the first name carrying `type` wins.
  for (const auto& kind : muteKinds()) {
    if (kind.second == type) return kind.first.c_str();
  }
  return "?";
}

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace ravix_sim

}  // namespace fieldbus
