// The Modbus request path from raw connection bytes to answers or a close, as
// one connection sees it, without sockets. The first byte picks the image's
// state (ranges set or not, registers held by another owner) and whether the
// client may write (bit 8: it may not; then no write may change the input
// image, and each must be answered exception 1); the rest is the
// byte stream, fed in pieces of the sizes the second byte picks. Every answer
// must be a well-formed frame of at most 260 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/ExternIORunTime.h"
#include "modbus/ModbusCodec.h"
#include "modbus/RequestHandler.h"
#include "stats/ModbusStats.h"

namespace fieldbus {

int fuzzOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t setup = data[0];
  const size_t piece = data[1] % 64 + 1;
  data += 2;
  size -= 2;

  ExternIORunTime image;
  if (setup & 1) {
    RegisterRanges ranges{0, 127, 0, 47, 0, 47};
    if (setup & 4) ranges = {10, 20, 5, 6, 40, 47};
    image.setRobotConfig(ranges);
  }
  if (setup & 2) {
    image.occupyInput("plc", ExternIORunTime::Boolean, 12);
    image.occupyInput("plc", ExternIORunTime::Integer, 5);
    image.occupyInput("plc", ExternIORunTime::Double, 41);
  }
  const bool may_write = (setup & 8) == 0;
  ExternIODataEx before;
  image.copyInputImage(&before);
  ModbusStats stats;
  modbus::RequestHandler handler(image, stats, [] { return modbus::LinkStatus{true, 1, 2, 3}; });
  modbus::FrameReader reader;
  std::vector<uint8_t> out;

  size_t at = 0;
  while (at < size) {
    const size_t n = reader.append(data + at, size - at < piece ? size - at : piece);
    if (n == 0) abort();  // a reader with no room and no frame would stall the connection
    at += n;
    modbus::Frame frame;
    for (;;) {
      const modbus::FrameReader::Status status = reader.next(frame);
      if (status == modbus::FrameReader::Status::NEED_MORE) break;
      if (status != modbus::FrameReader::Status::FRAME) return 0;  // the connection closes
      out.clear();
      const bool refused = handler.answer(frame, out, may_write);
      if (refused != (!may_write && modbus::RequestHandler::writes(frame.pdu()[0]))) abort();
      if (refused && (out.size() != modbus::kMbapHeaderSize + 2 || out[8] != 1)) abort();
      if (out.size() < modbus::kMbapHeaderSize + 2 || out.size() > modbus::kMaxFrameSize) abort();
      if (static_cast<size_t>(out[4] << 8 | out[5]) != out.size() - 6) abort();
      if ((out[7] & 0x7f) != (frame.pdu()[0] & 0x7f)) abort();
    }
  }
  if (!may_write) {
    ExternIODataEx after;
    image.copyInputImage(&after);
    if (std::memcmp(&before, &after, sizeof before) != 0) abort();
  }
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
