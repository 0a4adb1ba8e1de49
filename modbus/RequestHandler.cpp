/*
 * Answers Modbus requests against the register image. answer() wraps one reply around execute(),
 * which first rejects unknown function codes, then lets reads of the status block through even
 * before the image's register ranges are set, and otherwise requires those ranges before passing
 * the PDU to the reader or writer for its function. Readers copy the input or output image and
 * pack bits or register words; writers check lengths and quantities, turn register addresses into
 * whole integers or doubles through blockOf, and hand them to the image under kOwner. Any nonzero
 * code returned replaces the reply body with the exception form.
 */
#include "modbus/RequestHandler.h"

#include <cmath>

#include "image/ExternIORunTime.h"
#include "modbus/ModbusMap.h"
#include "stats/ModbusStats.h"

namespace fieldbus {

namespace modbus {

namespace {

// Quantity limits of the protocol, per request.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteRegisters = 123;
constexpr int kMaxReadWriteWrites = 121;

// Which mapped block a range of register addresses falls in; Status is only ever chosen for input
// registers.
enum class Block { None, Ints, Doubles, Status };

// The block that holds all of [address, address + quantity), or None when the
// addresses leave one block (gaps between blocks are not mapped).
Block blockOf(bool holding, int address, int quantity) {
  // One past the last address asked; a range is accepted only when it lies wholly inside one
  // block, so one that straddles two blocks is None.
  const int end = address + quantity;
  if (address >= kIntBase && end <= kIntEnd) return Block::Ints;
  if (address >= kDoubleBase && end <= kDoubleEnd) return Block::Doubles;
  // Holding reads and every write pass holding true, so they can never reach the status block.
  if (!holding && address >= kStatusBase && end <= kStatusEnd) return Block::Status;
  return Block::None;
}

// Turns the image's write result into an exception code, with 0 meaning written; a result outside
// the three named ones also counts as ILLEGAL_DATA_ADDRESS.
uint8_t exceptionFor(ExternIORunTime::BlockWrite result) {
  switch (result) {
    case ExternIORunTime::BlockWrite::Written:
      return 0;
    case ExternIORunTime::BlockWrite::NotConfigured:
      return SERVER_DEVICE_BUSY;
    case ExternIORunTime::BlockWrite::Refused:
      return ILLEGAL_DATA_ADDRESS;
  }
  return ILLEGAL_DATA_ADDRESS;
}

// Appends the low 32 bits of `value` as two words, high word first: 0x00012345 gives 0x0001 then
// 0x2345; bits above 32 are dropped.
void appendU32(uint64_t value, std::vector<uint8_t>& out) {
  appendWord(out, static_cast<uint16_t>(value >> 16));
  appendWord(out, static_cast<uint16_t>(value & 0xffff));
}

}  // namespace

RequestHandler::RequestHandler(ExternIORunTime& image, ModbusStats& stats, StatusSource status)
    : image_(image), stats_(stats), status_(std::move(status)) {}

// The five functions that change the image; answer() refuses them for a client that may not write,
// and the server reports that refusal to its write gate.
bool RequestHandler::writes(uint8_t function) {
  return function == WRITE_SINGLE_COIL || function == WRITE_SINGLE_REGISTER ||
         function == WRITE_MULTIPLE_COILS || function == WRITE_MULTIPLE_REGISTERS ||
         function == READ_WRITE_MULTIPLE_REGISTERS;
}

// Returns true only when the request was refused for lack of write permission, which the caller
// passes on to the gate; every request, refused or not, is counted as answered.
bool RequestHandler::answer(const Frame& request, std::vector<uint8_t>& out, bool may_write) {
  const std::size_t start = beginAnswer(request, out);
  const std::size_t pdu_start = out.size();
  const uint8_t function = request.pdu()[0];
  // A client that may not write is refused before anything is looked at, so
  // that it learns nothing of the image from the kind of refusal.
  const bool refused = !may_write && writes(function);
  const uint8_t code =
      refused ? static_cast<uint8_t>(ILLEGAL_FUNCTION) : execute(request.pdu(), request.pduSize(), out);
  stats_.requestAnswered();
  if (code != 0) {
    // Drops whatever the executor appended to the PDU, leaving the function code with its high bit
    // set and then the code; function 0x03 becomes 0x83.
    out.resize(pdu_start);
    out.push_back(static_cast<uint8_t>(function | 0x80));
    out.push_back(code);
    stats_.exceptionAnswered(code);
  }
  finishAnswer(out, start);
  return refused;
}

// Returns 0 with the answer's PDU appended to `out`, or an exception code.
uint8_t RequestHandler::execute(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out) {
  // The function code is checked first, as the protocol orders it: an
  // unknown one is exception 1 whether or not the ranges are set.
  switch (pdu[0]) {
    case READ_COILS:
    case READ_DISCRETE_INPUTS:
    case READ_HOLDING_REGISTERS:
    case READ_INPUT_REGISTERS:
    case WRITE_SINGLE_COIL:
    case WRITE_SINGLE_REGISTER:
    case WRITE_MULTIPLE_COILS:
    case WRITE_MULTIPLE_REGISTERS:
    case READ_WRITE_MULTIPLE_REGISTERS:
      break;
    default:
      return ILLEGAL_FUNCTION;
  }
  // The status block answers before the ranges are set too: it is what
  // tells a PLC why nothing else does (link up, no packages, bounds unset).
  if (pdu[0] == READ_INPUT_REGISTERS && size == 5 &&
      blockOf(false, readWord(pdu + 1), readWord(pdu + 3)) == Block::Status) {
    return readRegisters(pdu, size, out);
  }
  RegisterRanges ranges;
  // Without ranges, every request other than a status read is answered SERVER_DEVICE_BUSY.
  if (!image_.getRanges(&ranges)) return SERVER_DEVICE_BUSY;
  switch (pdu[0]) {
    case READ_COILS:
    case READ_DISCRETE_INPUTS:
      return readBits(pdu, size, out);
    case READ_HOLDING_REGISTERS:
    case READ_INPUT_REGISTERS:
      return readRegisters(pdu, size, out);
    case WRITE_SINGLE_COIL:
      return writeSingleCoil(pdu, size, out);
    case WRITE_SINGLE_REGISTER:
      return writeSingleRegister(pdu, size);
    case WRITE_MULTIPLE_COILS:
      return writeCoils(pdu, size, out);
    case WRITE_MULTIPLE_REGISTERS:
      return writeRegisters(pdu, size, out);
    case READ_WRITE_MULTIPLE_REGISTERS:
      return readWriteRegisters(pdu, size, out);
    default:
      return ILLEGAL_FUNCTION;
  }
}

uint8_t RequestHandler::readBits(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out) {
  if (size != 5) return ILLEGAL_DATA_VALUE;
  const int address = readWord(pdu + 1);
  const int quantity = readWord(pdu + 3);
  if (quantity < 1 || quantity > kMaxReadBits) return ILLEGAL_DATA_VALUE;
  // Addresses and quantities are at most 65535 each, so the int sum cannot overflow; 10 bits from
  // address 5 need kBitCount of at least 15.
  if (address + quantity > kBitCount) return ILLEGAL_DATA_ADDRESS;
  ExternIODataEx record;
  // Coils read back the input image, discrete inputs the robot's outputs.
  if (pdu[0] == READ_COILS) {
    image_.copyInputImage(&record);
  } else {
    image_.copyOutputImage(&record);
  }
  out.push_back(pdu[0]);
  // The byte count is quantity rounded up to whole bytes: 10 bits take 2 bytes. Bit i of byte b is
  // bit address + 8b + i, least significant bit first.
  out.push_back(static_cast<uint8_t>((quantity + 7) / 8));
  for (int byte = 0; byte < (quantity + 7) / 8; ++byte) {
    uint8_t bits = 0;
    // Stops at `quantity`, so the unused high bits of the last byte stay zero.
    for (int bit = 0; bit < 8 && byte * 8 + bit < quantity; ++bit) {
      if (record.bit_registers[address + byte * 8 + bit] != 0) bits |= static_cast<uint8_t>(1u << bit);
    }
    out.push_back(bits);
  }
  return 0;
}

uint8_t RequestHandler::readRegisters(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out) {
  if (size != 5) return ILLEGAL_DATA_VALUE;
  const int address = readWord(pdu + 1);
  const int quantity = readWord(pdu + 3);
  if (quantity < 1 || quantity > kMaxReadRegisters) return ILLEGAL_DATA_VALUE;
  const bool holding = pdu[0] == READ_HOLDING_REGISTERS;
  if (blockOf(holding, address, quantity) == Block::None) return ILLEGAL_DATA_ADDRESS;
  out.push_back(pdu[0]);
  // With quantity at most 125, the byte count is at most 250 and fits its single byte.
  out.push_back(static_cast<uint8_t>(2 * quantity));
  appendRegisters(holding, address, quantity, out);
  return 0;
}

// Callers have already checked that the range maps to a block; a None range would be read as
// doubles.
void RequestHandler::appendRegisters(bool holding, int address, int quantity, std::vector<uint8_t>& out) {
  const Block block = blockOf(holding, address, quantity);
  if (block == Block::Status) {
    // The whole block is built and the asked part copied out.
    const LinkStatus link = status_ ? status_() : LinkStatus{};
    // Unset ranges read as -1 (0xFFFF) in all six words.
    RegisterRanges r;
    image_.getRanges(&r);
    std::vector<uint8_t> all;
    all.reserve(2 * (kStatusEnd - kStatusBase));
    appendWord(all, link.link_up ? 1 : 0);
    appendU32(link.output_packages, all);
    appendU32(link.input_packages, all);
    appendU32(link.link_losses, all);
    for (int32_t bound : {r.bit_first, r.bit_last, r.int_first, r.int_last, r.double_first, r.double_last}) {
      // Each bound keeps its low 16 bits, so an unset bound of -1 reads as 0xFFFF.
      appendWord(all, static_cast<uint16_t>(bound));
    }
    // Copies the asked words out of the whole block, starting two bytes per register past
    // kStatusBase.
    const auto from = all.begin() + 2 * (address - kStatusBase);
    out.insert(out.end(), from, from + 2 * quantity);
    return;
  }
  ExternIODataEx record;
  if (holding) {
    // Holding registers read back the input image and input registers the output image, as coils
    // and discrete inputs do.
    image_.copyInputImage(&record);
  } else {
    image_.copyOutputImage(&record);
  }
  // Each register is one word of a value: the quotient by the word count picks the value and the
  // remainder picks the word. With kIntWords of 2, register kIntBase + 3 is word 1 of integer 1.
  for (int reg = address; reg < address + quantity; ++reg) {
    uint16_t words[4];
    if (block == Block::Ints) {
      splitInt(record.int_registers[(reg - kIntBase) / kIntWords], words);
      appendWord(out, words[(reg - kIntBase) % kIntWords]);
    } else {
      splitDouble(record.double_registers[(reg - kDoubleBase) / kDoubleWords], words);
      appendWord(out, words[(reg - kDoubleBase) % kDoubleWords]);
    }
  }
}

uint8_t RequestHandler::writeSingleCoil(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out) {
  if (size != 5) return ILLEGAL_DATA_VALUE;
  const int address = readWord(pdu + 1);
  const uint16_t value = readWord(pdu + 3);
  // Only 0xFF00 (on) and 0x0000 (off) are coil values; anything else is refused before the address
  // is checked.
  if (value != 0xff00 && value != 0x0000) return ILLEGAL_DATA_VALUE;
  if (address >= kBitCount) return ILLEGAL_DATA_ADDRESS;
  const bool bit = value == 0xff00;
  const uint8_t code = exceptionFor(image_.occupyAndSetBits(kOwner, address, 1, &bit));
  if (code == 0) out.insert(out.end(), pdu, pdu + 5);  // the answer echoes the request
  return code;
}

// Never writes anything: an unmapped address gets ILLEGAL_DATA_ADDRESS, and every mapped one gets
// ILLEGAL_DATA_VALUE.
uint8_t RequestHandler::writeSingleRegister(const uint8_t* pdu, std::size_t size) {
  if (size != 5) return ILLEGAL_DATA_VALUE;
  // Every holding register is half of an integer or a quarter of a double, and
  // a value is never written in part.
  if (blockOf(true, readWord(pdu + 1), 1) == Block::None) return ILLEGAL_DATA_ADDRESS;
  return ILLEGAL_DATA_VALUE;
}

uint8_t RequestHandler::writeCoils(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out) {
  if (size < 6) return ILLEGAL_DATA_VALUE;
  const int address = readWord(pdu + 1);
  const int quantity = readWord(pdu + 3);
  const std::size_t bytes = pdu[5];
  if (quantity < 1 || quantity > kMaxWriteBits || bytes != static_cast<std::size_t>((quantity + 7) / 8) ||
      size != 6 + bytes) {
    return ILLEGAL_DATA_VALUE;
  }
  if (address + quantity > kBitCount) return ILLEGAL_DATA_ADDRESS;
  // Passing the address check bounds quantity by kBitCount, so `bits` is large enough.
  bool bits[kBitCount];
  // Coil i is taken from data byte i / 8 at bit i % 8, least significant bit first.
  for (int i = 0; i < quantity; ++i) bits[i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
  const uint8_t code = exceptionFor(image_.occupyAndSetBits(kOwner, address, quantity, bits));
  if (code == 0) out.insert(out.end(), pdu, pdu + 5);
  return code;
}

// Shared by writeRegisters and readWriteRegisters; it writes whole integers or doubles and returns
// their exception code.
uint8_t RequestHandler::storeRegisters(int address, int quantity, const uint8_t* values) {
  const Block block = blockOf(true, address, quantity);
  if (block == Block::None) return ILLEGAL_DATA_ADDRESS;
  const int base = block == Block::Ints ? kIntBase : kDoubleBase;
  const int words = block == Block::Ints ? kIntWords : kDoubleWords;
  // Whole values only: never half of an integer or part of a double.
  if ((address - base) % words != 0 || quantity % words != 0) return ILLEGAL_DATA_VALUE;
  // Callers cap the quantity at 123 or 121, so `regs` and the value arrays below are large enough.
  uint16_t regs[kMaxWriteRegisters];
  for (int i = 0; i < quantity; ++i) regs[i] = readWord(values + 2 * i);
  const int first = (address - base) / words;
  const int count = quantity / words;
  if (block == Block::Ints) {
    int32_t ints[kMaxWriteRegisters / kIntWords];
    for (int i = 0; i < count; ++i) ints[i] = joinInt(regs + kIntWords * i);
    return exceptionFor(image_.occupyAndSetIntegers(kOwner, first, count, ints));
  }
  double doubles[kMaxWriteRegisters / kDoubleWords];
  for (int i = 0; i < count; ++i) {
    doubles[i] = joinDouble(regs + kDoubleWords * i);
    // NaN and the infinities are no register values, as over XML-RPC.
    if (!std::isfinite(doubles[i])) return ILLEGAL_DATA_VALUE;
  }
  return exceptionFor(image_.occupyAndSetDoubles(kOwner, first, count, doubles));
}

uint8_t RequestHandler::writeRegisters(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out) {
  if (size < 6) return ILLEGAL_DATA_VALUE;
  const int address = readWord(pdu + 1);
  const int quantity = readWord(pdu + 3);
  const std::size_t bytes = pdu[5];
  if (quantity < 1 || quantity > kMaxWriteRegisters || bytes != static_cast<std::size_t>(2 * quantity) ||
      size != 6 + bytes) {
    return ILLEGAL_DATA_VALUE;
  }
  const uint8_t code = storeRegisters(address, quantity, pdu + 6);
  // On success the answer echoes the function, address and quantity.
  if (code == 0) out.insert(out.end(), pdu, pdu + 5);
  return code;
}

uint8_t RequestHandler::readWriteRegisters(const uint8_t* pdu, std::size_t size, std::vector<uint8_t>& out) {
  if (size < 10) return ILLEGAL_DATA_VALUE;
  const int read_address = readWord(pdu + 1);
  const int read_quantity = readWord(pdu + 3);
  const int write_address = readWord(pdu + 5);
  const int write_quantity = readWord(pdu + 7);
  const std::size_t bytes = pdu[9];
  if (read_quantity < 1 || read_quantity > kMaxReadRegisters || write_quantity < 1 ||
      write_quantity > kMaxReadWriteWrites || bytes != static_cast<std::size_t>(2 * write_quantity) ||
      size != 10 + bytes) {
    return ILLEGAL_DATA_VALUE;
  }
  // The read range is checked before the write, so a bad read address leaves the image untouched.
  if (blockOf(true, read_address, read_quantity) == Block::None) return ILLEGAL_DATA_ADDRESS;
  // The write comes first, and the read then sees it.
  const uint8_t code = storeRegisters(write_address, write_quantity, pdu + 10);
  // A failed write returns before any answer bytes are appended.
  if (code != 0) return code;
  out.push_back(pdu[0]);
  out.push_back(static_cast<uint8_t>(2 * read_quantity));
  appendRegisters(true, read_address, read_quantity, out);
  return 0;
}

}  // namespace modbus

}  // namespace fieldbus
