#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VANTIR {

// Every message of the protocol is one frame: a 16-bit big-endian length that
// counts the whole frame (header included), one type byte, then the payload.
constexpr std::size_t RAVIX_FRAME_HEADER_SIZE = 3;
constexpr std::size_t RAVIX_MAX_FRAME_SIZE = 0xFFFF;
constexpr std::size_t RAVIX_MAX_PAYLOAD_SIZE = RAVIX_MAX_FRAME_SIZE - RAVIX_FRAME_HEADER_SIZE;

// One complete frame inside a reader's buffer. It points into the reader and
// stays valid until the reader is next appended to, prepared or cleared.
struct RavixFrame {
  const uint8_t* data = nullptr;  // the frame, header first
  std::size_t size = 0;           // the frame's length field

  uint8_t type() const { return data[2]; }
  const uint8_t* payload() const { return data + RAVIX_FRAME_HEADER_SIZE; }
  std::size_t payloadSize() const { return size - RAVIX_FRAME_HEADER_SIZE; }
};

// Appends the header of a frame of `type` to `out` with a length still to be
// filled in; returns where the frame starts. Pair with endFrame once the
// payload has been appended behind it.
std::size_t beginFrame(uint8_t type, std::vector<uint8_t>& out);
// Fills in the length of the frame that starts at `start` and runs to the end
// of `out`. Throws VantirException ILLEGAL_PARAM, with `out` cut back to
// `start`, when the payload exceeds RAVIX_MAX_PAYLOAD_SIZE: a longer frame
// would not fit the length field.
void endFrame(std::vector<uint8_t>& out, std::size_t start);
// One whole frame of `type` around `payload`. Throws as endFrame.
std::vector<uint8_t> makeFrame(uint8_t type, const std::vector<uint8_t>& payload);

// Splits a received byte stream into frames, without any socket: bytes go in
// through append (or prepare and commit), whole frames come out of next. A
// length field below the header's size, or above the reader's limit, is an
// error that the stream cannot recover from (there is no way to find the next
// frame), so the reader stays in that error until clear(). It never looks
// past the bytes it was given and keeps only the bytes not yet consumed:
// whole frames the caller has not taken yet and at most one incomplete frame
// behind them. Not thread-safe; one reader per connection.
class RavixFrameReader {
 public:
  enum class Status {
    NEED_MORE,         // no complete frame is buffered yet
    FRAME,             // a complete frame is at the front
    LENGTH_TOO_SHORT,  // the length field is below 3
    LENGTH_TOO_LONG,   // the length field is above the reader's limit
  };

  // `max_frame_size` is the longest frame accepted, at most
  // RAVIX_MAX_FRAME_SIZE (larger values are lowered to it).
  explicit RavixFrameReader(std::size_t max_frame_size = RAVIX_MAX_FRAME_SIZE);

  // Adds received bytes behind those buffered.
  void append(const uint8_t* data, std::size_t size);
  // Room for up to `size` more bytes at the end of the buffer, so a socket can
  // read straight into it; commit(n) then keeps the first n of them.
  uint8_t* prepare(std::size_t size);
  void commit(std::size_t size);

  // The status of the front of the buffer; with FRAME, `frame` is set and the
  // frame stays buffered. With LENGTH_TOO_SHORT or LENGTH_TOO_LONG,
  // frame.size holds the offending length and frame.data is null.
  Status peek(RavixFrame& frame) const;
  // As peek, and a FRAME is consumed.
  Status next(RavixFrame& frame);
  // Drops every buffered byte and any error.
  void clear();

  // Bytes buffered and not yet consumed.
  std::size_t buffered() const { return end_ - start_; }
  std::size_t maxFrameSize() const { return max_frame_size_; }

 private:
  void compact();

  std::vector<uint8_t> buffer_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
  std::size_t max_frame_size_;
};

}  // namespace VANTIR
