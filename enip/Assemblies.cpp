/*
 * Translates between the register image and the assembly byte layouts. read() copies the output or
 * input image, or the ranges and link status, into `record_` and packs them as little-endian
 * assembly data. write() unpacks output assembly data and stores only the slice inside the
 * configured ranges, as owner-checked block writes per register kind. parseConfiguration() and
 * configure() turn the configuration assembly's six DINTs into ranges and apply them only when
 * none are in force. Every read() reuses the member `record_` as its copy of the image.
 */
#include "enip/Assemblies.h"

#include <array>
#include <cstring>

#include "enip/EnipCodec.h"

namespace fieldbus {

namespace enip {

// Instances without data of their own, such as the heartbeat points 198 and 199, fall to the
// default and give -1.
int assemblySize(uint16_t instance) {
  switch (instance) {
    case kConfigInstance:
      return static_cast<int>(kConfigSize);
    case kInputBitsInts:
    case kOutputBitsInts:
      return static_cast<int>(kBitsIntsSize);
    case kInputDoubles:
    case kOutputDoubles:
      return static_cast<int>(kDoublesSize);
    case kInputStatus:
      return static_cast<int>(kStatusSize);
    default:
      return -1;
  }
}

bool isInputAssembly(uint16_t instance) {
  return instance == kInputBitsInts || instance == kInputDoubles || instance == kInputStatus;
}

bool isOutputAssembly(uint16_t instance) { return instance == kOutputBitsInts || instance == kOutputDoubles; }

namespace {

void putBitsInts(const ExternIODataEx& r, std::vector<uint8_t>& out) {
  std::array<uint8_t, kBitsBytes> bits{};
  // Register i sets bit i%8 of byte i/8; register 10, for example, sets bit 2 of byte 1.
  for (int i = 0; i < kBitRegisterCount; ++i) {
    if (r.bit_registers[static_cast<std::size_t>(i)] != 0)
      bits[static_cast<std::size_t>(i / 8)] |= 1u << (i % 8);
  }
  out.insert(out.end(), bits.begin(), bits.end());
  // The integers follow the 16 bit bytes, each cast to uint32_t, so negative values keep their
  // two's complement bits.
  for (const int32_t v : r.int_registers) put32(out, static_cast<uint32_t>(v));
}

void putDoubles(const ExternIODataEx& r, std::vector<uint8_t>& out) {
  for (const double v : r.double_registers) {
    uint64_t bits = 0;
    // The double's bit pattern is sent low word first; write() reassembles it in the same order.
    std::memcpy(&bits, &v, sizeof bits);
    put32(out, static_cast<uint32_t>(bits));
    put32(out, static_cast<uint32_t>(bits >> 32));
  }
}

// Truncates through int16_t, so an unset bound of -1 is sent as 0xFFFF.
uint16_t bound16(int32_t v) { return static_cast<uint16_t>(static_cast<int16_t>(v)); }

}  // namespace

void Assemblies::read(uint16_t instance, std::vector<uint8_t>& out) {
  switch (instance) {
    case kInputBitsInts:
      // Input assemblies go to the PLC, so they read the robot's output image; output assemblies
      // read the input image.
      image_.copyOutputImage(&record_);
      return putBitsInts(record_, out);
    case kInputDoubles:
      image_.copyOutputImage(&record_);
      return putDoubles(record_, out);
    case kOutputBitsInts:
      image_.copyInputImage(&record_);
      return putBitsInts(record_, out);
    case kOutputDoubles:
      image_.copyInputImage(&record_);
      return putDoubles(record_, out);
    case kConfigInstance: {
      RegisterRanges ranges;  // -1 each while unset
      image_.getRanges(&ranges);
      for (const int32_t bound : {ranges.bit_first, ranges.bit_last, ranges.int_first, ranges.int_last,
                                  ranges.double_first, ranges.double_last}) {
        put32(out, static_cast<uint32_t>(bound));
      }
      return;
    }
    case kInputStatus: {
      // The status block is a flags word, three counters cut to 32 bits and six 16-bit bounds: 16
      // + 12 = 28 bytes, kStatusSize.
      const LinkStatus link = status_ ? status_() : LinkStatus{};
      RegisterRanges ranges;
      const bool configured = image_.getRanges(&ranges);
      // Bit 0 is the link, bit 1 configured ranges; a live link with ranges set gives 3.
      put32(out, (link.link_up ? 1u : 0u) | (configured ? 2u : 0u));
      put32(out, static_cast<uint32_t>(link.output_packages));
      put32(out, static_cast<uint32_t>(link.input_packages));
      put32(out, static_cast<uint32_t>(link.link_losses));
      for (const int32_t v : {ranges.bit_first, ranges.bit_last, ranges.int_first, ranges.int_last,
                              ranges.double_first, ranges.double_last}) {
        put16(out, bound16(v));
      }
      return;
    }
    default:
      return;
  }
}

Assemblies::Write Assemblies::write(uint16_t instance, const uint8_t* data, const std::string& owner) {
  RegisterRanges r;
  // Until ranges exist, nothing is unpacked or written.
  if (!image_.getRanges(&r)) return Write::kNotConfigured;
  using Block = ExternIORunTime::BlockWrite;
  bool refused = false;
  if (instance == kOutputBitsInts) {
    bool bits[kBitRegisterCount];
    for (int i = 0; i < kBitRegisterCount; ++i) bits[i] = ((data[i / 8] >> (i % 8)) & 1) != 0;
    int32_t ints[kIntRegisterCount];
    for (int i = 0; i < kIntRegisterCount; ++i)
      ints[i] = static_cast<int32_t>(get32(data + kBitsBytes + 4 * i));
    // Only registers bit_first..bit_last are written, from that offset in `bits`; ranges 4..11
    // write 8 registers starting at bits[4]. The integer write is still tried after a refused bit
    // write.
    refused |= image_.occupyAndSetBits(owner, r.bit_first, r.bit_last - r.bit_first + 1,
                                       bits + r.bit_first) != Block::Written;
    refused |= image_.occupyAndSetIntegers(owner, r.int_first, r.int_last - r.int_first + 1,
                                           ints + r.int_first) != Block::Written;
  } else if (instance == kOutputDoubles) {
    double doubles[kDoubleRegisterCount];
    for (int i = 0; i < kDoubleRegisterCount; ++i) {
      // Low word at offset 8*i, high word at 8*i+4, matching putDoubles.
      const uint64_t bits = get32(data + 8 * i) | (static_cast<uint64_t>(get32(data + 8 * i + 4)) << 32);
      std::memcpy(&doubles[i], &bits, sizeof bits);
    }
    refused |= image_.occupyAndSetDoubles(owner, r.double_first, r.double_last - r.double_first + 1,
                                          doubles + r.double_first) != Block::Written;
  } else {
    return Write::kRefused;
  }
  return refused ? Write::kRefused : Write::kWritten;
}

bool Assemblies::parseConfiguration(const uint8_t* data, RegisterRanges* ranges) {
  RegisterRanges r;
  int32_t* const bounds[] = {&r.bit_first, &r.bit_last,     &r.int_first,
                             &r.int_last,  &r.double_first, &r.double_last};
  for (std::size_t i = 0; i < 6; ++i) *bounds[i] = static_cast<int32_t>(get32(data + 4 * i));
  // `*ranges` stays untouched when the bounds are refused.
  if (!rangesValid(r)) return false;
  *ranges = r;
  return true;
}

Assemblies::Configure Assemblies::configure(const RegisterRanges& ranges) {
  // When setting fails, comparing with the ranges in force tells a repeat of the same
  // configuration from a conflicting one.
  if (image_.setRobotConfig(ranges)) return Configure::kSet;
  RegisterRanges in_force;
  return image_.getRanges(&in_force) && in_force == ranges ? Configure::kSame : Configure::kDiffer;
}

// Any other instance returns the default Kinds.
ExternIORunTime::Kinds Assemblies::kinds(uint16_t instance) {
  ExternIORunTime::Kinds k;
  if (instance == kOutputBitsInts) {
    k.bits = true;
    k.integers = true;
  } else if (instance == kOutputDoubles) {
    k.doubles = true;
  }
  return k;
}

}  // namespace enip

}  // namespace fieldbus
