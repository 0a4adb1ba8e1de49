// Fuzzes the simulator's control lines: each line of the input goes through
// the command table against a simulator without a client, as lines typed or
// piped into ravix_controller_sim would. Nothing may throw or crash, and
// every line gets one answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/sim/SimCommands.h"
#include "tools/sim/SimState.h"

namespace fieldbus {

namespace {

class QuietSim : public ravix_sim::SimControl {
 public:
  ravix_sim::SimState& state() override { return state_; }
  ravix_sim::Session* client() override { return nullptr; }
  void closeClient() override {}
  void refuse(std::chrono::milliseconds) override {}
  void print(const std::string&) override {}

 private:
  ravix_sim::SimState state_{ravix_sim::SimOptions{}};
};

}  // namespace

int fuzzOneInput(const uint8_t* data, std::size_t size) {
  QuietSim sim;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    const ravix_sim::CommandAnswer answer = ravix_sim::runCommand(sim, line);
    const bool blank = line.find_first_not_of(" \t\r\v\f") == std::string::npos;
    if (answer.line.empty() != blank) std::abort();
    start = end + 1;
  }
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
