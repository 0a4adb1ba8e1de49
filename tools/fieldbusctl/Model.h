#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <xmlrpc-c/base.hpp>

namespace fieldbus {

namespace fieldbusctl {

// Register counts per direction.
constexpr int kBitCount = 128;
constexpr int kIntCount = 48;
constexpr int kDoubleCount = 48;

// Register kinds as the XML-RPC methods number them.
enum class Kind : int { kBit = 0, kInt = 1, kDouble = 2 };

// "bit", "int", "double"; "kind N" for other numbers.
std::string kindName(int kind);
// Reads "bit"/"int"/"double" or "0"/"1"/"2"; nothing for other text.
std::optional<Kind> parseKind(std::string_view text);

struct Ranges {
  int bit_first = 0, bit_last = 0, int_first = 0, int_last = 0, dbl_first = 0, dbl_last = 0;
};

// The answer of "getBridgeStatus".
// Who may write, as a daemon that knows a writers' allow-list reports it.
struct WriteAccess {
  bool restricted = false;  // an allow-list is in force
  int64_t writer_networks = 0;
  std::string read_only_listener;                // "ADDRESS:PORT"; empty without one
  int64_t writes_refused = 0;                    // over XML-RPC
  std::optional<int64_t> modbus_writes_refused;  // with the Modbus server on
};

// What the robot link tells about itself, from a daemon that reports it.
struct LinkDiagnosis {
  std::string controller;  // "ADDRESS:PORT"
  std::string last_error;  // empty when none
  bool retrying = false;
  int64_t retry_in_ms = 0;
};

struct BridgeStatus {
  bool link_up = false;
  int connection_state = 0;
  int config_state = 0;
  std::optional<Ranges> ranges;  // nothing until a client set them
  int64_t output_packages = 0;
  int64_t input_packages = 0;
  int64_t link_losses = 0;
  int64_t reconnections = 0;
  int64_t requests_refused = 0;
  int64_t ms_since_last_output = -1;  // -1 before the first output package
  double stream_rate_hz = 0.0;
  int64_t uptime_seconds = 0;
  std::optional<WriteAccess> access;               // nothing from a daemon that does not report it
  std::optional<LinkDiagnosis> diagnosis;          // nothing from a daemon that does not report it
  std::optional<int64_t> output_packages_skipped;  // of output_packages; from a daemon that counts them
};

struct Registers {
  std::array<bool, kBitCount> bits{};
  std::array<int32_t, kIntCount> ints{};
  std::array<double, kDoubleCount> doubles{};
};

// One held input register, as "getOccupyRelationship" lists it.
struct Holder {
  int type = 0;
  int index = 0;
  std::string owner;
};

// The answer of "getRegisterImage".
struct RegisterImage {
  Registers input;   // as clients wrote them
  Registers output;  // as the controller last sent them
  std::vector<Holder> owners;
};

// Read the agreed answer shapes; throw AnswerError naming the first member
// that is missing or of another type.
BridgeStatus toBridgeStatus(const xmlrpc_c::value& answer);
RegisterImage toRegisterImage(const xmlrpc_c::value& answer);
std::vector<Holder> toHolders(const xmlrpc_c::value& answer, const std::string& what);

// Typed answers of the single-value methods; throw AnswerError.
bool toBool(const xmlrpc_c::value& answer, const std::string& what);
int toInt(const xmlrpc_c::value& answer, const std::string& what);
double toDouble(const xmlrpc_c::value& answer, const std::string& what);

}  // namespace fieldbusctl

}  // namespace fieldbus
