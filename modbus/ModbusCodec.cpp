/*
 * Implements the frame reader's buffer handling and the MBAP and register encodings. Received
 * bytes are written in place through prepare/commit or copied by append. next() cuts complete
 * frames off the front by their length field, and compact() slides the leftovers forward. Answers
 * are built with beginAnswer, then the PDU is appended, then finishAnswer is called.
 */
#include "modbus/ModbusCodec.h"

#include <cstring>

namespace fieldbus {

namespace modbus {

uint8_t* FrameReader::prepare(std::size_t* room) {
  compact();
  *room = buffer_.size() - end_;
  return buffer_.data() + end_;
}

void FrameReader::commit(std::size_t size) {
  // Clamps to the free room, so an oversized commit cannot move end_ past the buffer.
  end_ += size <= buffer_.size() - end_ ? size : buffer_.size() - end_;
}

std::size_t FrameReader::append(const uint8_t* data, std::size_t size) {
  std::size_t room = 0;
  uint8_t* at = prepare(&room);
  const std::size_t n = size < room ? size : room;
  std::memcpy(at, data, n);
  commit(n);
  return n;
}

void FrameReader::compact() {
  // Moves the unconsumed bytes to the front once less than one frame's room is
  // left behind them, so a whole frame always fits.
  if (start_ == 0 || buffer_.size() - end_ >= kMaxFrameSize) return;
  // With start_ 300 and end_ 400 in the 520-byte buffer, 120 bytes of room are left, under 260, so
  // bytes 300..399 move to 0..99.
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

FrameReader::Status FrameReader::next(Frame& frame) {
  if (buffered() < kMbapHeaderSize) return Status::NEED_MORE;
  const uint8_t* p = buffer_.data() + start_;
  if (readWord(p + 2) != 0) return Status::BAD_PROTOCOL;
  const uint16_t length = readWord(p + 4);
  if (length < 2 || length > kMaxLengthField) return Status::BAD_LENGTH;
  // The length field counts the unit id, which is the header's last byte, so a length of 6 gives a
  // 12-byte frame.
  const std::size_t size = kMbapHeaderSize - 1 + length;
  if (buffered() < size) return Status::NEED_MORE;
  frame.data = p;
  frame.size = size;
  start_ += size;
  // Resetting both offsets once everything is consumed lets the next prepare() use the whole
  // buffer without a copy.
  if (start_ == end_) start_ = end_ = 0;
  return Status::FRAME;
}

std::size_t beginAnswer(const Frame& request, std::vector<uint8_t>& out) {
  const std::size_t start = out.size();
  out.insert(out.end(), request.data, request.data + 4);  // transaction and protocol id
  appendWord(out, 0);                                     // length, filled in later
  out.push_back(request.unitId());
  return start;
}

void finishAnswer(std::vector<uint8_t>& out, std::size_t start) {
  // Counts the unit id plus the PDU, that is, everything after the length field: a 12-byte answer
  // gets 6.
  const std::size_t length = out.size() - start - (kMbapHeaderSize - 1);
  out[start + 4] = static_cast<uint8_t>(length >> 8);
  out[start + 5] = static_cast<uint8_t>(length & 0xff);
}

void splitInt(int32_t value, uint16_t* words) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  words[0] = static_cast<uint16_t>(bits >> 16);
  words[1] = static_cast<uint16_t>(bits & 0xffff);
}

int32_t joinInt(const uint16_t* words) {
  const uint32_t bits = static_cast<uint32_t>(words[0]) << 16 | words[1];
  int32_t value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void splitDouble(double value, uint16_t* words) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 4; ++i) words[i] = static_cast<uint16_t>(bits >> (48 - 16 * i));
}

double joinDouble(const uint16_t* words) {
  uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = bits << 16 | words[i];
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace modbus

}  // namespace fieldbus
