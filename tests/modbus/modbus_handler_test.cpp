/*
 * Exercises the Modbus request handler, frame reader, value codec and endpoint parser directly,
 * with no sockets. Each HandlerTest case wraps a PDU in an MBAP header and passes it to
 * RequestHandler::answer through call(). call() checks that the reply's header echoes the request,
 * then returns only the reply's PDU for comparison. The cases follow one register map: integer n
 * at registers 2n, double n at 100 + 4n, a gap at 96..99, a status block at input registers
 * 300..312, and bits 0..127. Until configure() sets the ranges, the accesses tried here are
 * answered exception 6.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image/ExternIORunTime.h"
#include "modbus/ModbusCodec.h"
#include "modbus/ModbusServer.h"
#include "modbus/RequestHandler.h"
#include "stats/ModbusStats.h"
#include "support/options.h"

namespace fieldbus {

namespace {

using Bytes = std::vector<uint8_t>;

// Length counts the unit byte plus the PDU; for pdu {7} it is 2 and the frame is 8 bytes.
Bytes frameOf(const Bytes& pdu, uint16_t transaction = 0x1234, uint8_t unit = 0x11) {
  Bytes f = {
      static_cast<uint8_t>(transaction >> 8),      static_cast<uint8_t>(transaction & 0xff),      0,   0,
      static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>((pdu.size() + 1) & 0xff), unit};
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

// Big-endian, high byte first, as Modbus sends registers.
void put16(Bytes& b, uint16_t w) {
  b.push_back(static_cast<uint8_t>(w >> 8));
  b.push_back(static_cast<uint8_t>(w & 0xff));
}

// Four registers, most significant word first as CodecTest checks, become eight bytes.
Bytes doubleWords(double v) {
  uint16_t w[4];
  modbus::splitDouble(v, w);
  Bytes b;
  for (uint16_t x : w) put16(b, x);
  return b;
}

// Function 16 writing `values` (already as bytes) from `address`.
Bytes writeMultiple(uint16_t address, const Bytes& values) {
  Bytes pdu = {16};
  put16(pdu, address);
  // Quantity and byte count both derive from values.size(): 8 bytes give quantity 4 and count 8,
  // so mismatched counts must be written by hand.
  put16(pdu, static_cast<uint16_t>(values.size() / 2));
  pdu.push_back(static_cast<uint8_t>(values.size()));
  pdu.insert(pdu.end(), values.begin(), values.end());
  return pdu;
}

Bytes read(uint8_t function, uint16_t address, uint16_t quantity) {
  Bytes pdu = {function};
  put16(pdu, address);
  put16(pdu, quantity);
  return pdu;
}

// Bits 0..15, integers 0..9, doubles 0..9 configured; "plc" holds bit 5,
// integer 3 and double 2 over XML-RPC.
class HandlerTest : public ::testing::Test {
 protected:
  // In register terms the "plc" entries are coil 5, holding registers 6..7 and 108..111, the
  // targets of the owner-refusal cases.
  void configure() {
    ASSERT_TRUE(image_.setRobotConfig(test_support::makeOption(0, 15, 0, 9, 0, 9)));
    ASSERT_TRUE(image_.occupyInput("plc", ExternIORunTime::Boolean, 5));
    ASSERT_TRUE(image_.occupyInput("plc", ExternIORunTime::Integer, 3));
    ASSERT_TRUE(image_.occupyInput("plc", ExternIORunTime::Double, 2));
  }

  // The answer's PDU; the header must echo the request's and count the PDU.
  // `may_write` false: as for a client that may not write; refused_ tells
  // whether the request was refused as a write.
  Bytes call(const Bytes& pdu, bool may_write = true) {
    // Transaction 0x1234 and unit 0x11 are fixed so the echo checks below know what to expect.
    const Bytes request = frameOf(pdu);
    modbus::Frame frame{request.data(), request.size()};
    Bytes out;
    refused_ = handler_.answer(frame, out, may_write);
    // Nine bytes are the 7-byte header, the function byte and at least one more; a shorter reply
    // yields an empty PDU rather than an out-of-range read.
    EXPECT_GE(out.size(), 9u);
    if (out.size() < 9) return {};
    // Transaction id and protocol id come back unchanged.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(request.begin(), request.begin() + 4));
    EXPECT_EQ(out[6], 0x11);
    // The length field counts what follows it (unit plus PDU), so it equals the total minus 6.
    EXPECT_EQ(static_cast<size_t>(out[4] << 8 | out[5]), out.size() - 6);
    return Bytes(out.begin() + 7, out.end());
  }

  bool refused_ = false;
  ExternIORunTime image_;
  ModbusStats stats_;
  // Feeds the status block: 0x12345 fills registers 301..302, 7 fills 303..304, and 0x100000002
  // shows as 2 in 305..306, its low 32 bits.
  modbus::RequestHandler handler_{image_, stats_, [] {
                                    return modbus::LinkStatus{true, 0x12345, 7, 0x100000002};
                                  }};
};

TEST_F(HandlerTest, RefusalsAnswerTheirExceptionAndChangeNothing) {
  struct Case {
    const char* what;
    Bytes pdu;
    uint8_t code;
  };
  const Bytes coil_on = {5, 0, 6, 0xff, 0x00};
  // Code 1 marks unknown functions, 2 bad or held addresses, 3 malformed values or counts. For
  // example, function 6 at register 0 gets 3, since it would write half of integer 0, while at 96
  // it gets 2 because the gap is unmapped.
  const Case cases[] = {
      {"unknown function", {7}, 1},
      {"unknown function with data", {0x2b, 0x0e, 1, 0}, 1},
      {"exception code as a function", {0x83, 0, 0, 0, 1}, 1},
      {"integer held by another owner", writeMultiple(6, {0, 0, 0, 9}), 2},
      {"double held by another owner", writeMultiple(108, doubleWords(1.0)), 2},
      {"coil held by another owner", {5, 0, 5, 0xff, 0}, 2},
      {"coils across one held by another owner", {15, 0, 4, 0, 3, 1, 0x07}, 2},
      {"block of integers with one held by another owner", writeMultiple(4, {0, 0, 0, 1, 0, 0, 0, 2}), 2},
      {"integer outside the range", writeMultiple(20, {0, 0, 0, 1}), 2},
      {"double outside the range", writeMultiple(140, doubleWords(1.0)), 2},
      {"coil outside the range", {5, 0, 16, 0xff, 0}, 2},
      {"read-write whose write leaves the range",
       {23, 0, 0, 0, 1, 0, 18, 0, 4, 8, 0, 0, 0, 1, 0, 0, 0, 2},
       2},
      {"holding register in the gap", read(3, 96, 1), 2},
      {"holding registers across the gap", read(3, 94, 4), 2},
      {"input register past the doubles", read(4, 292, 1), 2},
      {"input register past the status block", read(4, 312, 2), 2},
      {"status block among holding registers", read(3, 300, 1), 2},
      {"coils past 127", read(1, 127, 2), 2},
      {"discrete inputs past 127", read(2, 128, 1), 2},
      {"single register: half an integer", {6, 0, 0, 0, 1}, 3},
      {"single register: part of a double", {6, 0, 101, 0, 1}, 3},
      {"single register outside the map", {6, 0, 96, 0, 1}, 2},
      {"half a double", writeMultiple(100, {0, 0, 0, 0}), 3},
      {"a double starting in its middle", writeMultiple(102, doubleWords(1.0)), 3},
      {"an integer and a half", writeMultiple(0, {0, 0, 0, 1, 0, 2}), 3},
      {"an integer starting in its middle", writeMultiple(1, {0, 0, 0, 1}), 3},
      {"NaN", writeMultiple(100, doubleWords(std::numeric_limits<double>::quiet_NaN())), 3},
      {"infinity", writeMultiple(100, doubleWords(-std::numeric_limits<double>::infinity())), 3},
      {"coil value neither on nor off", {5, 0, 0, 0x12, 0x34}, 3},
      {"read of no registers", read(3, 0, 0), 3},
      {"read of 126 registers", read(4, 100, 126), 3},
      {"read of 2001 bits", read(2, 0, 2001), 3},
      {"byte count not twice the quantity", {16, 0, 0, 0, 2, 5, 0, 0, 0, 1, 0}, 3},
      {"fewer bytes than the byte count", {16, 0, 0, 0, 2, 4, 0, 0, 0}, 3},
      {"coil byte count too large", {15, 0, 0, 0, 3, 2, 7, 0}, 3},
      {"read with a trailing byte", {3, 0, 0, 0, 1, 0}, 3},
      {"read cut short", {4, 0, 0}, 3},
      {"function code alone", {16}, 3},
  };
  configure();
  // The image and owner count are taken once, so any partly applied multi-register write would
  // show in a later comparison.
  ExternIODataEx before;
  image_.copyInputImage(&before);
  const size_t owners_before = image_.getOccupyRelationship().size();
  uint64_t exceptions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes answer = call(c.pdu);
    // For example, a refused function 16 must answer {0x90, 2}.
    EXPECT_EQ(answer, (Bytes{static_cast<uint8_t>(c.pdu[0] | 0x80), c.code}));
    ExternIODataEx after;
    image_.copyInputImage(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(image_.getOccupyRelationship().size(), owners_before);
    ++exceptions;
  }
  const ModbusStats::Snapshot s = stats_.snapshot();
  EXPECT_EQ(s.requests, exceptions);
  // Every case is refused, so the counters sum to the request count; the first counter holds only
  // the three unknown-function cases.
  EXPECT_EQ(s.exceptions[0] + s.exceptions[1] + s.exceptions[2] + s.exceptions[3], exceptions);
  EXPECT_EQ(s.exceptions[0], 3u) << "exception 1";
}

// Before the ranges every register but the status block is busy; the status
// block answers, with the six bounds as -1, so that a PLC can see why.
TEST_F(HandlerTest, OnlyTheStatusBlockAnswersBeforeTheRanges) {
  // With the ranges unset, even register 0 and the coil write get exception 6, as do reads
  // touching 299 or 313, rather than 2.
  for (const Bytes& pdu : {read(3, 0, 1), read(2, 0, 8), read(4, 0, 2), read(4, 299, 2), read(4, 312, 2),
                           Bytes{5, 0, 0, 0xff, 0}, writeMultiple(0, {0, 0, 0, 1}), Bytes{6, 0, 0, 0, 1}}) {
    EXPECT_EQ(call(pdu), (Bytes{static_cast<uint8_t>(pdu[0] | 0x80), 6}));
  }
  // The fourth exception counter receives these code-6 answers.
  EXPECT_EQ(stats_.snapshot().exceptions[3], 8u);
  // Register 300 is 1, 301..302 hold 0x12345, 303..304 hold 7, 305..306 hold 2, and six 0xffff
  // words stand for the unset bounds.
  EXPECT_EQ(call(read(4, 300, 13)),
            (Bytes{4, 26, 0,    1,    0,    1,    0x23, 0x45, 0,    0,    0,    7,    0,    0,
                   0, 2,  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(call(read(4, 300, 1)), (Bytes{4, 2, 0, 1}));
  EXPECT_EQ(call(read(4, 300, 0)), (Bytes{0x84, 3})) << "a malformed read is still refused";
}

// The function code is checked before anything else, the ranges included.
TEST_F(HandlerTest, AnUnknownFunctionIsIllegalWhetherOrNotTheRangesAreSet) {
  // Function 0 counts as unknown too; each gets 1 both times, never the 6 that unset ranges would
  // give.
  const std::vector<Bytes> unknown = {Bytes{7}, Bytes{0x2b, 0x0e, 1, 0}, Bytes{0x83, 0, 0, 0, 1},
                                      Bytes{0, 1}};
  for (const Bytes& pdu : unknown) {
    EXPECT_EQ(call(pdu), (Bytes{static_cast<uint8_t>(pdu[0] | 0x80), 1})) << "before the ranges";
  }
  configure();
  for (const Bytes& pdu : unknown) {
    EXPECT_EQ(call(pdu), (Bytes{static_cast<uint8_t>(pdu[0] | 0x80), 1})) << "after the ranges";
  }
  const ModbusStats::Snapshot s = stats_.snapshot();
  EXPECT_EQ(s.exceptions[0], 8u);
  EXPECT_EQ(s.exceptions[3], 0u);
}

// A client that may not write: every writing function is answered
// exception 1 whatever it asks, before the ranges too, and nothing changes;
// its reads are answered as anyone's.
TEST_F(HandlerTest, WritesOfAClientThatMayNotWriteAreRefusedWhole) {
  // One of each writing function: 5, 6, 15, 16 and 23, which counts as a write although it also
  // reads.
  const Bytes writes[] = {
      {5, 0, 6, 0xff, 0x00},
      {6, 0, 0, 0, 1},
      {15, 0, 8, 0, 3, 1, 0x07},
      writeMultiple(10, {0, 0, 0, 9}),
      {23, 0, 0, 0, 2, 0, 10, 0, 2, 4, 0, 0, 0, 9},
  };
  // The answer is 1, not 6, so write permission is checked before the ranges.
  EXPECT_EQ(call(writes[3], false), (Bytes{0x90, 1})) << "before the ranges";
  EXPECT_TRUE(refused_);
  configure();
  ExternIODataEx before;
  image_.copyInputImage(&before);
  for (const Bytes& pdu : writes) {
    SCOPED_TRACE(static_cast<int>(pdu[0]));
    EXPECT_EQ(call(pdu, false), (Bytes{static_cast<uint8_t>(pdu[0] | 0x80), 1}));
    EXPECT_TRUE(refused_);
  }
  ExternIODataEx after;
  image_.copyInputImage(&after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  // Still the three "plc" owners: a refused write takes no register.
  EXPECT_EQ(image_.getOccupyRelationship().size(), 3u);
  // Registers 0..1 are integer 0, still zero; reads are not refused.
  EXPECT_EQ(call(read(3, 0, 2), false), (Bytes{3, 4, 0, 0, 0, 0}));
  EXPECT_FALSE(refused_);
  // The same write from a client that may: applied.
  EXPECT_EQ(call(writes[3]), (Bytes{16, 0, 10, 0, 2}));
  EXPECT_FALSE(refused_);
}

TEST_F(HandlerTest, ReadsFollowTheMap) {
  configure();
  // Functions 2 and 4 read this data; holding registers and coils read the input image instead.
  ExternIODataEx robot;
  robot.bit_registers[0] = 1;
  robot.bit_registers[9] = 7;  // any non-zero byte is set
  robot.bit_registers[127] = 1;
  robot.int_registers[0] = -2;
  robot.int_registers[1] = 0x12345678;
  robot.double_registers[0] = 1.5;
  robot.double_registers[47] = -0.0;
  image_.setFieldbusInputData(&robot);
  // Integer 3 belongs to "plc", so this write succeeds and appears in holding registers 6..7.
  ASSERT_TRUE(image_.setIntegerData("plc", 3, 0x0a0b0c0d));

  // Bits pack from the low bit: input 0 is bit 0 of byte one, input 9 is bit 1 of byte two, giving
  // {0x01, 0x02}.
  EXPECT_EQ(call(read(2, 0, 10)), (Bytes{2, 2, 0x01, 0x02}));
  // Inputs 120..127 fill one byte, with input 127 as its top bit, 0x80.
  EXPECT_EQ(call(read(2, 120, 8)), (Bytes{2, 1, 0x80}));
  EXPECT_EQ(call(read(4, 0, 4)), (Bytes{4, 8, 0xff, 0xff, 0xff, 0xfe, 0x12, 0x34, 0x56, 0x78}));
  // Three registers give the first 48 bits of double 0; a read may stop inside a double, whereas a
  // write may not.
  EXPECT_EQ(call(read(4, 100, 3)), (Bytes{4, 6, 0x3f, 0xf8, 0, 0, 0, 0})) << "1.5 is 0x3FF8000000000000";
  // Double 47 lies at 100 + 4*47 = 288, ending at 291, the last mapped register.
  EXPECT_EQ(call(read(4, 288, 4)), (Bytes{4, 8, 0x80, 0, 0, 0, 0, 0, 0, 0})) << "-0.0 keeps its sign";
  // Holding registers and coils read the input image.
  EXPECT_EQ(call(read(3, 6, 2)), (Bytes{3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
  // Robot bit 0 is set, but coils read the input image, where it is clear.
  EXPECT_EQ(call(read(1, 0, 8)), (Bytes{1, 1, 0}));
  // Status block: link up, 0x12345 outputs, 7 inputs, losses wrap at 2^32, ranges.
  EXPECT_EQ(call(read(4, 300, 13)), (Bytes{4, 26, 0, 1, 0, 1,  0x23, 0x45, 0, 0, 0, 7, 0, 0,
                                           0, 2,  0, 0, 0, 15, 0,    0,    0, 9, 0, 0, 0, 9}));
  // The last bound is the top double index, 9.
  EXPECT_EQ(call(read(4, 312, 1)), (Bytes{4, 2, 0, 9}));
}

TEST_F(HandlerTest, WritesTakeFreeRegistersForModbusBitForBit) {
  configure();
  // A subnormal pattern, which must come back unchanged rather than flushed to zero.
  uint64_t subnormal_bits = 0x000fedcba9876543;
  double subnormal = 0;
  std::memcpy(&subnormal, &subnormal_bits, sizeof subnormal);

  // The bytes 0xfffe1dc0 give -123456 and 0x7fffffff gives the int32 maximum.
  EXPECT_EQ(call(writeMultiple(0, {0xff, 0xfe, 0x1d, 0xc0, 0x7f, 0xff, 0xff, 0xff})),
            (Bytes{16, 0, 0, 0, 4}));
  Bytes two_doubles = doubleWords(subnormal);
  const Bytes minus = doubleWords(-1e-300);
  two_doubles.insert(two_doubles.end(), minus.begin(), minus.end());
  // Register 112 is double 3 (100 + 4*3), so eight registers cover doubles 3 and 4.
  EXPECT_EQ(call(writeMultiple(112, two_doubles)), (Bytes{16, 0, 112, 0, 8}));
  EXPECT_EQ(call({5, 0, 15, 0xff, 0}), (Bytes{5, 0, 15, 0xff, 0}));
  // Nine coils from 6 with bytes 0x05 and 0x01 set coils 6, 8 and 14. Coil 5, held by "plc", lies
  // outside this block.
  EXPECT_EQ(call({15, 0, 6, 0, 9, 2, 0x05, 0x01}), (Bytes{15, 0, 6, 0, 9}));

  ExternIODataEx in;
  image_.copyInputImage(&in);
  EXPECT_EQ(in.int_registers[0], -123456);
  EXPECT_EQ(in.int_registers[1], 0x7fffffff);
  uint64_t bits = 0;
  std::memcpy(&bits, &in.double_registers[3], sizeof bits);
  EXPECT_EQ(bits, subnormal_bits);
  EXPECT_EQ(in.double_registers[4], -1e-300);
  const uint8_t expected_bits[16] = {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1};
  // Coil 15 comes from the single write; coils 7 and 9..13 are written as zero.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(in.bit_registers[i], expected_bits[i]) << "bit " << i;

  // Every written register is now held by "modbus": XML-RPC owners are refused.
  EXPECT_FALSE(image_.occupyInput("plc", ExternIORunTime::Integer, 0));
  EXPECT_FALSE(image_.occupyInput("plc", ExternIORunTime::Double, 4));
  EXPECT_FALSE(image_.occupyInput("plc", ExternIORunTime::Boolean, 14));
  // The owner name is "modbus", so its own setIntegerData is accepted.
  EXPECT_TRUE(image_.setIntegerData("modbus", 1, 5));
  // Released by its owner name, the register is free for anyone again.
  image_.releaseInput("modbus", ExternIORunTime::Integer, 1);
  // Integer 1 now belongs to "plc", so the Modbus write to register 2 gets exception 2.
  EXPECT_TRUE(image_.occupyInput("plc", ExternIORunTime::Integer, 1));
  EXPECT_EQ(call(writeMultiple(2, {0, 0, 0, 1})), (Bytes{16 | 0x80, 2}));

  // Read-write: the write comes first and the read sees it.
  EXPECT_EQ(call({23, 0, 8, 0, 2, 0, 8, 0, 2, 4, 0xde, 0xad, 0xbe, 0xef}),
            (Bytes{23, 4, 0xde, 0xad, 0xbe, 0xef}));
  // That refusal is the only exception 2 in this test.
  EXPECT_EQ(stats_.snapshot().exceptions[1], 1u);
}

TEST(FrameReaderTest, HeadersThatCannotBeFramedAreErrors) {
  struct Case {
    Bytes header;
    modbus::FrameReader::Status status;
  };
  using S = modbus::FrameReader::Status;
  // Length 0 or 1 leaves no function byte, while 255 and above exceed 254 (unit plus a 253-byte
  // PDU, a 260-byte frame). 254 is valid and merely waits; six bytes are short of a header.
  const Case cases[] = {
      {{0, 1, 0, 1, 0, 6, 1}, S::BAD_PROTOCOL},     {{0, 1, 0, 0, 0, 0, 1}, S::BAD_LENGTH},
      {{0, 1, 0, 0, 0, 1, 1}, S::BAD_LENGTH},       {{0, 1, 0, 0, 0, 255, 1}, S::BAD_LENGTH},
      {{0, 1, 0, 0, 0xff, 0xff, 1}, S::BAD_LENGTH}, {{0, 1, 0, 0, 0, 254, 1}, S::NEED_MORE},
      {{0, 1, 0, 0, 0, 2}, S::NEED_MORE},
  };
  for (const Case& c : cases) {
    modbus::FrameReader reader;
    reader.append(c.header.data(), c.header.size());
    modbus::Frame frame;
    EXPECT_EQ(reader.next(frame), c.status);
    // next() consumes nothing here, so a repeated call returns the same status.
    EXPECT_EQ(reader.next(frame), c.status) << "the reader stays where it is";
  }
}

TEST(FrameReaderTest, FramesComeOutWholeWhereverTheStreamIsCut) {
  // A 253-byte PDU is the longest a frame carries.
  Bytes longest(253, 0x42);
  longest[0] = 16;
  Bytes stream = frameOf({3, 0, 0, 0, 1}, 1);
  const Bytes second = frameOf(longest, 2);
  const Bytes third = frameOf({7}, 3);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());
  // Every split point, 0 and the full length included, must yield frames of 12, 260 and 8 bytes in
  // order.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    modbus::FrameReader reader;
    std::vector<std::pair<uint16_t, size_t>> seen;
    modbus::Frame frame;
    for (const auto& [at, end] : {std::pair<size_t, size_t>{0, cut}, {cut, stream.size()}}) {
      // append must take each whole piece, at most 280 bytes here.
      ASSERT_EQ(reader.append(stream.data() + at, end - at), end - at);
      while (reader.next(frame) == modbus::FrameReader::Status::FRAME) {
        seen.emplace_back(frame.transactionId(), frame.pduSize());
      }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, size_t>>{{1, 5}, {2, 253}, {3, 1}})) << "cut at " << cut;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(CodecTest, ValuesSplitMostSignificantWordFirstAndJoinBack) {
  uint16_t w[4];
  // -2 is 0xfffffffe: high word 0xffff first, then 0xfffe.
  modbus::splitInt(-2, w);
  EXPECT_EQ(w[0], 0xffff);
  EXPECT_EQ(w[1], 0xfffe);
  EXPECT_EQ(modbus::joinInt(w), -2);
  // A NaN with payload 1, negative zero and an ordinary pattern each survive split and join bit
  // for bit.
  for (uint64_t bits :
       {uint64_t{0x7ff0000000000001}, uint64_t{0x8000000000000000}, uint64_t{0x0123456789abcdef}}) {
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    modbus::splitDouble(d, w);
    EXPECT_EQ(w[0], bits >> 48);
    const double back = modbus::joinDouble(w);
    uint64_t back_bits = 0;
    std::memcpy(&back_bits, &back, sizeof back);
    EXPECT_EQ(back_bits, bits);
  }
}

TEST(EndpointTest, AddressAndPortSplit) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  };
  // An address alone gets port 502, and IPv6 needs brackets. A zero, out-of-range, non-numeric or
  // ten-digit port is refused, as is an empty part.
  const Case cases[] = {
      {"0.0.0.0", true, "0.0.0.0", 502},
      {"127.0.0.1:1502", true, "127.0.0.1", 1502},
      {"[::1]:5020", true, "::1", 5020},
      {"[::]", true, "::", 502},
      {"", false, "", 0},
      {":502", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:5x", false, "", 0},
      {"::1", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"127.0.0.1:0000000502", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string address;
    uint16_t port = 0;
    // Address and port are compared only on success.
    EXPECT_EQ(modbus::parseEndpoint(c.text, &address, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace

}  // namespace fieldbus
