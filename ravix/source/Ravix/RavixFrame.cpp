/*
 * Builds and splits Ravix frames. Each frame is a two-byte big-endian length that counts the whole
 * frame, header included, then a type byte, then the payload. beginFrame and endFrame bracket a
 * frame appended in place, and makeFrame is the one-shot form. RavixFrameReader keeps received
 * bytes between a start and an end cursor, takes them in through prepare and commit (or append),
 * and hands complete frames out through peek and next.
 */
#include "Ravix/RavixFrame.h"

#include <algorithm>
#include <cstring>

#include "VantirException.h"

namespace VANTIR {

// Returns where this frame starts, so endFrame can patch the length even when out already holds
// earlier frames.
std::size_t beginFrame(uint8_t type, std::vector<uint8_t>& out) {
  const std::size_t start = out.size();
  out.push_back(0);
  out.push_back(0);
  out.push_back(type);
  return start;
}

void endFrame(std::vector<uint8_t>& out, std::size_t start) {
  const std::size_t length = out.size() - start;
  // On overflow the partial frame is cut off, leaving out as it was before beginFrame, so a caller
  // that catches the exception can keep using the vector.
  if (length > RAVIX_MAX_FRAME_SIZE) {
    out.resize(start);
    throw VantirException(VantirException::Code::ILLEGAL_PARAM, "payload too large for one frame");
  }
  // For example, a 5-byte payload after the three bytes beginFrame wrote gives length 8, stored as
  // 0x00 then 0x08.
  out[start] = static_cast<uint8_t>(length >> 8);
  out[start + 1] = static_cast<uint8_t>(length & 0xFF);
}

std::vector<uint8_t> makeFrame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame;
  frame.reserve(RAVIX_FRAME_HEADER_SIZE + payload.size());
  const std::size_t start = beginFrame(type, frame);
  frame.insert(frame.end(), payload.begin(), payload.end());
  endFrame(frame, start);
  return frame;
}

RavixFrameReader::RavixFrameReader(std::size_t max_frame_size)
    : max_frame_size_(std::min(max_frame_size, RAVIX_MAX_FRAME_SIZE)) {}

void RavixFrameReader::append(const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::memcpy(prepare(size), data, size);
  commit(size);
}

// The returned pointer, like any frame pointer from peek or next, is invalid after the next
// prepare or append, since compacting and resizing move the bytes.
uint8_t* RavixFrameReader::prepare(std::size_t size) {
  compact();
  if (buffer_.size() < end_ + size) buffer_.resize(end_ + size);
  return buffer_.data() + end_;
}

// Clamped to the buffer, so committing more than was prepared cannot move end_ past the bytes that
// exist.
void RavixFrameReader::commit(std::size_t size) { end_ = std::min(end_ + size, buffer_.size()); }

RavixFrameReader::Status RavixFrameReader::peek(RavixFrame& frame) const {
  const std::size_t available = end_ - start_;
  if (available < RAVIX_FRAME_HEADER_SIZE) return Status::NEED_MORE;
  const uint8_t* front = buffer_.data() + start_;
  const std::size_t length = static_cast<std::size_t>(front[0]) << 8 | front[1];
  // A bad length is reported without waiting for the body. frame.size holds the length and data is
  // null, so the caller can drop the stream at once.
  if (length < RAVIX_FRAME_HEADER_SIZE || length > max_frame_size_) {
    frame.data = nullptr;
    frame.size = length;
    return length < RAVIX_FRAME_HEADER_SIZE ? Status::LENGTH_TOO_SHORT : Status::LENGTH_TOO_LONG;
  }
  if (length > available) return Status::NEED_MORE;
  frame.data = front;
  frame.size = length;
  return Status::FRAME;
}

RavixFrameReader::Status RavixFrameReader::next(RavixFrame& frame) {
  const Status status = peek(frame);
  if (status == Status::FRAME) {
    start_ += frame.size;
    // An empty buffer starts over at its front, so the common case of whole
    // frames per read never moves bytes.
    if (start_ == end_) start_ = end_ = 0;
  }
  return status;
}

void RavixFrameReader::clear() { start_ = end_ = 0; }

void RavixFrameReader::compact() {
  if (start_ == 0) return;
  // Moves the bytes not yet consumed: whole frames the caller has not taken
  // (a receive that stops at its answer leaves those behind it) and at most
  // one incomplete frame.
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

}  // namespace VANTIR
