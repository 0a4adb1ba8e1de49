#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fieldbus {

// Modbus TCP framing and PDU helpers, free of sockets: bytes go in, whole
// frames come out; answers are built into byte vectors.
//
// The codec is our own rather than libmodbus: libmodbus reads and writes its
// own blocking socket (modbus_receive, modbus_reply) and answers from a plain
// register table (modbus_mapping_t) that it changes itself, so it neither runs
// on an asynchronous loop nor leaves room for the register image's ownership
// check before a write. The whole protocol needed here is a 7-byte header and
// nine functions.
namespace modbus {

// MBAP header: transaction id, protocol id (always 0), length (unit id and PDU
// bytes that follow), unit id.
constexpr std::size_t kMbapHeaderSize = 7;
// The longest PDU the protocol defines; with the header a frame is at most
// 260 bytes, so the length field is at most 254.
constexpr std::size_t kMaxPduSize = 253;
constexpr std::size_t kMaxFrameSize = kMbapHeaderSize + kMaxPduSize;
constexpr uint16_t kMaxLengthField = 1 + kMaxPduSize;

enum Function : uint8_t {
  READ_COILS = 1,
  READ_DISCRETE_INPUTS = 2,
  READ_HOLDING_REGISTERS = 3,
  READ_INPUT_REGISTERS = 4,
  WRITE_SINGLE_COIL = 5,
  WRITE_SINGLE_REGISTER = 6,
  WRITE_MULTIPLE_COILS = 15,
  WRITE_MULTIPLE_REGISTERS = 16,
  READ_WRITE_MULTIPLE_REGISTERS = 23,
};

enum Exception : uint8_t {
  ILLEGAL_FUNCTION = 1,
  ILLEGAL_DATA_ADDRESS = 2,
  ILLEGAL_DATA_VALUE = 3,
  SERVER_DEVICE_BUSY = 6,
};

// One complete request inside a reader's buffer; valid until the reader is
// next appended to or cleared.
struct Frame {
  const uint8_t* data = nullptr;  // the frame, header first
  std::size_t size = 0;           // header and PDU

  uint16_t transactionId() const { return static_cast<uint16_t>(data[0] << 8 | data[1]); }
  uint8_t unitId() const { return data[6]; }
  const uint8_t* pdu() const { return data + kMbapHeaderSize; }
  std::size_t pduSize() const { return size - kMbapHeaderSize; }
};

// Splits a received byte stream into frames. A header with a protocol id
// other than 0, or a length field below 2 (no function code) or above
// kMaxLengthField, is an error the stream cannot recover from: the reader
// stays in it until clear(). Holds at most two frames' worth of bytes; never
// looks past what it was given. Not thread-safe; one per connection.
class FrameReader {
 public:
  enum class Status { NEED_MORE, FRAME, BAD_PROTOCOL, BAD_LENGTH };

  // Room for more received bytes at the end of the buffer (never zero while
  // no complete frame is buffered); commit(n) keeps the first n written.
  uint8_t* prepare(std::size_t* room);
  void commit(std::size_t size);
  // Copies up to `size` bytes in; answers how many fitted.
  std::size_t append(const uint8_t* data, std::size_t size);

  // The front of the buffer; with FRAME `frame` is set and consumed.
  Status next(Frame& frame);
  void clear() { start_ = end_ = 0; }
  std::size_t buffered() const { return end_ - start_; }

 private:
  void compact();

  std::array<uint8_t, 2 * kMaxFrameSize> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Big-endian 16-bit word at `p`.
inline uint16_t readWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void appendWord(std::vector<uint8_t>& out, uint16_t word) {
  out.push_back(static_cast<uint8_t>(word >> 8));
  out.push_back(static_cast<uint8_t>(word & 0xff));
}

// Appends an MBAP header for an answer to `request` whose PDU is still to be
// appended; finishFrame fills in the length once it is.
std::size_t beginAnswer(const Frame& request, std::vector<uint8_t>& out);
void finishAnswer(std::vector<uint8_t>& out, std::size_t start);

// 32-bit and 64-bit values as 2 and 4 registers, most significant word first;
// doubles bit for bit.
void splitInt(int32_t value, uint16_t* words);
int32_t joinInt(const uint16_t* words);
void splitDouble(double value, uint16_t* words);
double joinDouble(const uint16_t* words);

}  // namespace modbus

}  // namespace fieldbus
