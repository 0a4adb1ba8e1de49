#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "modbus/ModbusCodec.h"

namespace fieldbus {

class ExternIORunTime;
class ModbusStats;

namespace modbus {

// What the status block shows besides the ranges.
struct LinkStatus {
  bool link_up = false;
  uint64_t output_packages = 0;  // received from the robot
  uint64_t input_packages = 0;   // sent to the robot
  uint64_t link_losses = 0;
};
// Called on the server's thread for each read of the status block; must not
// block. An empty source reads as all zero.
using StatusSource = std::function<LinkStatus()>;

// Answers Modbus requests from the register image, without sockets. Reads
// take the image's lock once per request; writes act for the owner "modbus"
// through the image's block writes, so a request is applied whole or not at
// all. Before the ranges are set every request of a known function answers
// SERVER_DEVICE_BUSY; an unknown function is ILLEGAL_FUNCTION either way.
// Holds no state between requests: any thread, any number at once.
class RequestHandler {
 public:
  RequestHandler(ExternIORunTime& image, ModbusStats& stats, StatusSource status = {});

  // Appends the answer to `request` (a normal or an exception answer, never
  // none) to `out` and counts it.
  void answer(const Frame& request, std::vector<uint8_t>& out) { answer(request, out, true); }
  // As above for a client that may write only when `may_write`: otherwise a
  // write (functions 5, 6, 15, 16 and 23, the read half of 23 included) is
  // answered ILLEGAL_FUNCTION and nothing is applied. True when the request
  // was such a refused write.
  bool answer(const Frame& request, std::vector<uint8_t>& out, bool may_write);
  // True for the function codes that write.
  static bool writes(uint8_t function);

 private:
  // Appends the answer PDU, or answers an exception code with `out` untouched.
  uint8_t execute(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out);
  uint8_t readBits(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out);
  uint8_t readRegisters(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out);
  uint8_t writeSingleCoil(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out);
  uint8_t writeSingleRegister(const uint8_t* pdu, std::size_t size);
  uint8_t writeCoils(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out);
  uint8_t writeRegisters(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out);
  uint8_t readWriteRegisters(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out);
  // The writes shared by functions 16 and 23: `quantity` words at `values`
  // into the holding registers from `address`.
  uint8_t storeRegisters(int address, int quantity, const uint8_t* values);
  // Appends `quantity` words of the holding (input image) or input (output
  // image and status) registers from `address`; the range is checked.
  void appendRegisters(bool holding, int address, int quantity, std::vector<uint8_t>& out);

  ExternIORunTime& image_;
  ModbusStats& stats_;
  StatusSource status_;
};

}  // namespace modbus

}  // namespace fieldbus
