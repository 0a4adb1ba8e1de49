// Fuzzes the frame reader with a byte stream fed in pieces: the first byte
// picks the piece size and the reader's limit. Whatever the cut, the reader
// must yield the same frames as for the whole stream, each within its
// bounds, and never report more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Ravix/RavixFrame.h"

namespace fieldbus {

namespace {

using VANTIR::RavixFrame;
using VANTIR::RavixFrameReader;

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  RavixFrameReader::Status last = RavixFrameReader::Status::NEED_MORE;
};

Outcome run(const uint8_t* data, std::size_t size, std::size_t piece, std::size_t limit) {
  RavixFrameReader reader(limit);
  Outcome outcome;
  std::size_t given = 0;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t count = at + piece > size ? size - at : piece;
    reader.append(data + at, count);
    given += count;
    for (;;) {
      RavixFrame frame;
      outcome.last = reader.next(frame);
      if (outcome.last != RavixFrameReader::Status::FRAME) break;
      if (frame.size < VANTIR::RAVIX_FRAME_HEADER_SIZE || frame.size > limit) std::abort();
      outcome.frames.emplace_back(frame.data, frame.data + frame.size);
      taken += frame.size;
    }
    if (taken + reader.buffered() != given) std::abort();
    if (outcome.last != RavixFrameReader::Status::NEED_MORE) break;
  }
  return outcome;
}

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + (data[0] & 0x3F);
  const std::size_t limit = (data[0] & 0x80) != 0 ? 64 : VANTIR::RAVIX_MAX_FRAME_SIZE;
  const Outcome pieces = run(data + 1, size - 1, piece, limit);
  const Outcome whole = run(data + 1, size - 1, size, limit);
  if (pieces.frames != whole.frames || pieces.last != whole.last) std::abort();
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
