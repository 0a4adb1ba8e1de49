#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/ExternIORunTime.h"

namespace fieldbus {

namespace enip {

// The assembly instances (docs/ethernet-ip.md). Input assemblies go to the
// PLC and carry the robot's output registers; output assemblies come from
// the PLC and carry the robot's input registers.
enum Instance : uint16_t {
  kConfigInstance = 1,         // configuration: the six range bounds
  kInputBitsInts = 100,        // 128 output bits, then 48 output integers
  kInputDoubles = 101,         // 48 output doubles
  kInputStatus = 102,          // the status block
  kOutputBitsInts = 150,       // 128 input bits, then 48 input integers
  kOutputDoubles = 151,        // 48 input doubles
  kHeartbeatInputOnly = 198,   // O->T point of an input-only connection
  kHeartbeatListenOnly = 199,  // O->T point of a listen-only connection
};

constexpr std::size_t kBitsBytes = 16;
constexpr std::size_t kBitsIntsSize = kBitsBytes + 4 * 48;  // 208
constexpr std::size_t kDoublesSize = 8 * 48;                // 384
constexpr std::size_t kStatusSize = 28;
// Six DINTs: first and last bit, integer and double register.
constexpr std::size_t kConfigSize = 24;

// The size of assembly `instance`'s data; -1 when it is not one.
int assemblySize(uint16_t instance);
bool isInputAssembly(uint16_t instance);
bool isOutputAssembly(uint16_t instance);

// What the status block shows besides the ranges.
struct LinkStatus {
  bool link_up = false;
  uint64_t output_packages = 0;  // received from the robot
  uint64_t input_packages = 0;   // sent to the robot
  uint64_t link_losses = 0;
};
// Called on the adapter's strand for each status block built; must not
// block. An empty source reads as all zero.
using StatusSource = std::function<LinkStatus()>;

// The assemblies over the register image: little-endian, bits packed
// (register n in byte n/8, bit n%8), DINT integers, LREAL doubles copied bit
// for bit.
class Assemblies {
 public:
  Assemblies(ExternIORunTime& image, StatusSource status) : image_(image), status_(std::move(status)) {}

  // Appends the data of assembly `instance` as it is now: input assemblies
  // from the output image (and the status), output assemblies from the input
  // image, the configuration assembly from the ranges (-1 each when unset). Nothing for other numbers.
  void read(uint16_t instance, std::vector<uint8_t>& out);

  enum class Write { kWritten, kNotConfigured, kRefused };
  // Writes output assembly `instance` from `data` (assemblySize() bytes) as
  // owner `owner`: only the registers within the configured ranges, each
  // kind as one block write that occupies free registers. kRefused when
  // another owner holds one of them (that kind is then left as it was).
  Write write(uint16_t instance, const uint8_t* data, const std::string& owner);

  // Configuration data (kConfigSize bytes, the configuration assembly's
  // layout) as ranges; false when they are not valid ranges, as a range
  // configuration would refuse them.
  static bool parseConfiguration(const uint8_t* data, RegisterRanges* ranges);
  // What configure() did.
  enum class Configure {
    kSet,     // the ranges were unset and are now `ranges`
    kSame,    // `ranges` are in force already
    kDiffer,  // other ranges are in force; nothing changed
  };
  // Sets valid `ranges` as a first range configuration does, unless ranges
  // are set already (also by another client meanwhile).
  Configure configure(const RegisterRanges& ranges);

  // The kinds of input register output assembly `instance` covers.
  static ExternIORunTime::Kinds kinds(uint16_t instance);

 private:
  ExternIORunTime& image_;
  StatusSource status_;
  ExternIODataEx record_;  // reused for every read
};

}  // namespace enip

}  // namespace fieldbus
