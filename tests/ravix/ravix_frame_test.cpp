// The socket-free frame reader: byte streams cut at every position give the
// same frames and the same error as when they arrive whole, and frames are
// built with the length field the reader expects.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Ravix/RavixFrame.h"
#include "VantirException.h"

namespace fieldbus {

namespace {

using VANTIR::makeFrame;
using VANTIR::RavixFrame;
using VANTIR::RavixFrameReader;
using Bytes = std::vector<uint8_t>;
using Status = RavixFrameReader::Status;

// Appends each part in order, so an empty list gives an empty vector.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What a reader yields for a stream: each frame as "type:payload-size", then
// the status that ended the drain ("need-more", "too-short N", "too-long N").
std::vector<std::string> drain(RavixFrameReader& reader, std::vector<std::string>& seen) {
  // Takes frames until the reader answers anything but FRAME; `seen` is shared across calls, so a
  // stream fed in pieces lists every frame met so far, not only those from the last piece.
  for (;;) {
    RavixFrame frame;
    const Status status = reader.next(frame);
    if (status == Status::FRAME) {
      seen.push_back(std::string(1, static_cast<char>(frame.type())) + ":" +
                     std::to_string(frame.payloadSize()));
      continue;
    }
    // The status goes on a copy, so the next drain starts again from the frames alone and never
    // repeats an old "need-more".
    std::vector<std::string> result = seen;
    if (status == Status::NEED_MORE) result.push_back("need-more");
    // On a length error `frame.size` carries the length field that was read: a frame with 14
    // payload bytes has length 14 + 3 = 17, which gives "too-long 17" under a limit of 16.
    if (status == Status::LENGTH_TOO_SHORT) result.push_back("too-short " + std::to_string(frame.size));
    if (status == Status::LENGTH_TOO_LONG) result.push_back("too-long " + std::to_string(frame.size));
    return result;
  }
}

// Feeds `stream` in the pieces that `cuts` (ascending positions) make,
// draining after each piece, and returns what the last drain reported.
std::vector<std::string> feed(const Bytes& stream, const std::vector<std::size_t>& cuts, std::size_t limit) {
  RavixFrameReader reader(limit);
  std::vector<std::string> seen;
  std::vector<std::string> last;
  std::size_t from = 0;
  // The stream's end is added as the last cut, so the final piece always reaches it. With no cuts,
  // the stream goes in as one append; a cut at 0 gives an empty first append.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    reader.append(stream.data() + from, end - from);
    from = end;
    last = drain(reader, seen);
  }
  return last;
}

// `limit` is the largest frame size handed to the reader; `expected` is what the drain after the
// final piece must report.
struct StreamCase {
  const char* name;
  Bytes stream;
  std::size_t limit;
  std::vector<std::string> expected;
};

TEST(RavixFrameReader, SameResultWhereverTheStreamIsCut) {
  const std::vector<StreamCase> cases = {
      {"empty frame", {0, 3, 'S'}, VANTIR::RAVIX_MAX_FRAME_SIZE, {"S:0", "need-more"}},
      {"frames back to back",
       concat({makeFrame('U', {1, 2, 3}), makeFrame('M', {'h', 'i'}), makeFrame('P', {1})}),
       VANTIR::RAVIX_MAX_FRAME_SIZE,
       {"U:3", "M:2", "P:1", "need-more"}},
      {"incomplete frame behind a whole one",
       concat({makeFrame('S', {1}), {0, 10, 'U', 1}}),
       VANTIR::RAVIX_MAX_FRAME_SIZE,
       {"S:1", "need-more"}},
      {"length 2 behind a whole frame",
       concat({makeFrame('S', {1}), {0, 2, 'S', 0, 4, 'S', 1}}),
       VANTIR::RAVIX_MAX_FRAME_SIZE,
       {"S:1", "too-short 2"}},
      {"length 0", {0, 0, 'V', 1}, VANTIR::RAVIX_MAX_FRAME_SIZE, {"too-short 0"}},
      {"length at the limit", makeFrame('U', Bytes(13, 7)), 16, {"U:13", "need-more"}},
      {"length over the limit",
       concat({makeFrame('U', Bytes(13, 7)), makeFrame('U', Bytes(14, 7))}),
       16,
       {"U:13", "too-long 17"}},
      {"largest frame",
       makeFrame('U', Bytes(VANTIR::RAVIX_MAX_PAYLOAD_SIZE, 1)),
       VANTIR::RAVIX_MAX_FRAME_SIZE,
       {"U:65532", "need-more"}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> whole = feed(c.stream, {}, c.limit);
    EXPECT_EQ(whole, c.expected);
    // Cut into two pieces at every position; the largest frame is cut at a
    // few positions only, to keep the test quick.
    const std::size_t step = c.stream.size() > 1000 ? c.stream.size() / 7 : 1;
    for (std::size_t cut = 0; cut <= c.stream.size(); cut += step) {
      EXPECT_EQ(feed(c.stream, {cut}, c.limit), c.expected) << "cut at " << cut;
    }
    // Byte-by-byte feeding runs only for the short streams, where it costs one append per byte.
    if (c.stream.size() <= 1000) {
      std::vector<std::size_t> every;
      for (std::size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
      EXPECT_EQ(feed(c.stream, every, c.limit), c.expected) << "byte by byte";
    }
  }
}

TEST(RavixFrameReader, AnErrorStaysUntilClearedAndFramesStayValidUntilTheNextAppend) {
  RavixFrameReader reader;
  const Bytes stream = concat({makeFrame('S', {1}), makeFrame('P', {0})});
  reader.append(stream.data(), stream.size());
  RavixFrame first;
  RavixFrame second;
  // Both frames are taken before the first is checked, which shows a frame still reads correctly
  // after a later next() as long as nothing is appended in between.
  ASSERT_EQ(reader.next(first), Status::FRAME);
  ASSERT_EQ(reader.next(second), Status::FRAME);
  EXPECT_EQ(first.type(), 'S');
  EXPECT_EQ(first.payload()[0], 1);
  EXPECT_EQ(second.type(), 'P');
  EXPECT_EQ(reader.buffered(), 0u);

  // A length of 1 is below the 3 header bytes. The error then repeats even after a good frame
  // arrives, until clear() drops the buffered bytes.
  const Bytes broken = {0, 1, 'S'};
  reader.append(broken.data(), broken.size());
  RavixFrame frame;
  EXPECT_EQ(reader.next(frame), Status::LENGTH_TOO_SHORT);
  const Bytes good = makeFrame('S', {1});
  reader.append(good.data(), good.size());
  EXPECT_EQ(reader.next(frame), Status::LENGTH_TOO_SHORT) << "no resynchronising after a broken length";
  reader.clear();
  reader.append(good.data(), good.size());
  EXPECT_EQ(reader.next(frame), Status::FRAME);

  // Reading straight into the buffer: only the committed bytes count.
  uint8_t* room = reader.prepare(64);
  room[0] = 0;
  room[1] = 4;
  room[2] = 'V';
  room[3] = 1;
  reader.commit(3);
  EXPECT_EQ(reader.next(frame), Status::NEED_MORE);
  reader.append(room + 3, 1);
  ASSERT_EQ(reader.next(frame), Status::FRAME);
  EXPECT_EQ(frame.size, 4u);
}

TEST(RavixFrameWriter, LengthFieldCountsTheHeaderAndOversizedPayloadsAreRefused) {
  // The length field includes the header: an empty payload gives 3 and two payload bytes give 5.
  // The largest payload, 65532 bytes, fills the field at 65535, 0xFFFF.
  EXPECT_EQ(makeFrame('S', {}), (Bytes{0, 3, 'S'}));
  EXPECT_EQ(makeFrame('V', {0, 1}), (Bytes{0, 5, 'V', 0, 1}));
  const Bytes largest = makeFrame('U', Bytes(VANTIR::RAVIX_MAX_PAYLOAD_SIZE, 0));
  EXPECT_EQ(largest[0], 0xFF);
  EXPECT_EQ(largest[1], 0xFF);

  // `out` starts with two bytes, so the frame begins at a nonzero offset. A payload one byte over
  // the maximum makes endFrame throw ILLEGAL_PARAM, and `out` must then be back to just those two
  // bytes.
  Bytes out = {9, 9};
  const std::size_t start = VANTIR::beginFrame('U', out);
  out.resize(out.size() + VANTIR::RAVIX_MAX_PAYLOAD_SIZE + 1);
  try {
    VANTIR::endFrame(out, start);
    ADD_FAILURE() << "no VantirException";
  } catch (const VANTIR::VantirException& error) {
    EXPECT_EQ(error.exception_code_, VANTIR::VantirException::Code::ILLEGAL_PARAM);
  }
  EXPECT_EQ(out, (Bytes{9, 9})) << "the refused frame is taken back";
}

}  // namespace

}  // namespace fieldbus
