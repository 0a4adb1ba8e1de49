/*
 * Tests ExternIORunTime from one thread: which configurations are accepted, what an unconfigured
 * image refuses, who may occupy, write and release a register, all-or-nothing block writes, index
 * errors, the order of the occupancy listing, what the robot-input record carries, and when the
 * change hook fires. A replacement global operator new with a per-thread switch lets a test make
 * copying an owner name throw, to show that a failed occupation leaves nothing held. The
 * RunTimeConfigured fixture sets bits 0..7, integers 10..20 and doubles 30..31. Its transfer()
 * pre-fills the record with marker values, so any register the image does not overwrite still
 * shows its marker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "image/ExternIORunTime.h"
#include "support/options.h"

// Allocations of this binary, with a switch that makes the next ones on the
// calling thread fail, to show what a failed copy leaves behind.
namespace {
// Per thread, so only allocations on the thread that sets the switch fail. Each test sets it
// around a single call and clears it before any assertion, since gtest's own assertions allocate.
thread_local bool g_fail_allocations = false;
}  // namespace

// Replaces allocation for the whole binary. A size of 0 asks malloc for 1 byte, so a valid request
// always returns a distinct pointer. A null from malloc or the switch being set throws
// std::bad_alloc, as operator new must. The default array forms call this function, so the switch
// covers them too.
void* operator new(std::size_t size) {
  if (!g_fail_allocations) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  }
  throw std::bad_alloc();
}
// Both delete forms free with std::free to pair with the malloc above; the sized form is the one
// the compiler may pick for sized deallocation.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace fieldbus {

namespace {

using Kind = ExternIORunTime::IOType;

using test_support::makeOption;

// Bounds read back through waitConnect, which returns at once once configured.
ExternIOOption boundsOf(ExternIORunTime& image) {
  // Only the ranges come back filled; the ip stays as the caller left it (see
  // WaitConnectReturnsAfterConfigurationKeepingTheAddress). On an image that was never configured
  // the call would block.
  ExternIOOption o;
  image.waitConnect(&o);
  return o;
}

// Accepted bounds are non-negative with first <= last: bits up to 127, integers and doubles up to
// 47. Each refused case breaks exactly one of these rules, and a default-constructed option is
// refused as well.
TEST(RunTimeConfig, ValidatesBounds) {
  struct Case {
    const char* name;
    ExternIOOption option;
    bool accepted;
  };
  const Case cases[] = {
      {"full ranges", makeOption(0, 127, 0, 47, 0, 47), true},
      {"single registers", makeOption(5, 5, 47, 47, 0, 0), true},
      {"bit last 128", makeOption(0, 128, 0, 47, 0, 47), false},
      {"int last 48", makeOption(0, 127, 0, 48, 0, 47), false},
      {"double last 48", makeOption(0, 127, 0, 47, 0, 48), false},
      {"bit first 128", makeOption(128, 128, 0, 47, 0, 47), false},
      {"negative bit first", makeOption(-1, 10, 0, 47, 0, 47), false},
      {"negative int first", makeOption(0, 10, -5, 47, 0, 47), false},
      {"negative double last", makeOption(0, 10, 0, 47, 0, -1), false},
      {"unconfigured defaults", ExternIOOption{}, false},
      {"bit first > last", makeOption(11, 10, 0, 47, 0, 47), false},
      {"int first > last", makeOption(0, 10, 20, 19, 0, 47), false},
      {"double first > last", makeOption(0, 10, 0, 47, 1, 0), false},
      {"huge bound", makeOption(0, 10, 0, 47, 0, INT32_MAX), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image per case, because an image takes only its first accepted configuration and a
    // shared one would refuse every case after the first success.
    ExternIORunTime image;
    EXPECT_EQ(image.setRobotConfig(c.option), c.accepted);
    // A refused request leaves the image unconfigured.
    EXPECT_EQ(image.occupyInput("A", ExternIORunTime::Integer, 47), c.accepted);
  }
}

// A refused request does not use up the one-shot. The first valid option is taken, and neither an
// identical repeat nor a different valid option replaces it.
TEST(RunTimeConfig, OnlyTheFirstAcceptedConfigurationCounts) {
  ExternIORunTime image;
  EXPECT_FALSE(image.setRobotConfig(makeOption(0, 200, 0, 47, 0, 47)));
  const ExternIOOption first = makeOption(1, 2, 3, 4, 5, 6);
  EXPECT_TRUE(image.setRobotConfig(first));
  EXPECT_FALSE(image.setRobotConfig(first));
  EXPECT_FALSE(image.setRobotConfig(makeOption(0, 127, 0, 47, 0, 47)));
  EXPECT_EQ(boundsOf(image).ranges(), first.ranges());
}

TEST(RunTimeConfig, WaitConnectReturnsAfterConfigurationKeepingTheAddress) {
  ExternIORunTime image;
  ExternIOOption daemon_option;
  daemon_option.ip = "192.0.2.7";
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_TRUE(image.waitConnect(&daemon_option));
    returned = true;
  });
  // Gives the waiter time to reach waitConnect and block. If the thread has not yet run, the check
  // below passes without proving anything, so this test can miss a premature return but never
  // reports a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned) << "waitConnect returned before any configuration";
  ExternIOOption request = makeOption(0, 15, 2, 9, 40, 47);
  request.ip = "10.0.0.1";
  ASSERT_TRUE(image.setRobotConfig(request));
  waiter.join();
  EXPECT_EQ(daemon_option.ranges(), request.ranges());
  // Only the ranges are copied into the waiter's option; the request's own address is not.
  EXPECT_EQ(daemon_option.ip, "192.0.2.7");
}

TEST(RunTimeUnconfigured, RefusesEverythingAndChangesNothing) {
  ExternIORunTime image;
  EXPECT_FALSE(image.getBooleanData(0));
  EXPECT_EQ(image.getIntegerData(5), 0);
  EXPECT_EQ(image.getDoubleData(5), 0.0);
  // The configuration test comes before the index test.
  EXPECT_EQ(image.getIntegerData(1000), 0);
  EXPECT_FALSE(image.setIntegerData("A", 1000, 1));
  // On an unconfigured image an index far past every register count is simply ignored. Configured,
  // the same call throws out_of_range (see
  // IndexesOutsideTheRegisterCountThrowAndLeaveTheLockFree), because the configuration test is
  // made first.
  EXPECT_NO_THROW(image.releaseInput("A", ExternIORunTime::Boolean, 1000));

  for (Kind kind : {ExternIORunTime::Boolean, ExternIORunTime::Integer, ExternIORunTime::Double}) {
    EXPECT_FALSE(image.occupyInput("A", kind, 5));
    image.releaseInput("A", kind, 5);
  }
  EXPECT_FALSE(image.setBooleanData("A", 5, true));
  EXPECT_FALSE(image.setIntegerData("A", 5, 1));
  EXPECT_FALSE(image.setDoubleData("A", 5, 1.0));
  EXPECT_TRUE(image.getOccupyRelationship().empty());

  // Before configuration the transfer stores nothing and leaves the caller's record untouched,
  // which is why robot_input still holds robot_output's 9 and 1.
  ExternIODataEx robot_output;
  robot_output.bit_registers.fill(1);
  robot_output.int_registers.fill(9);
  robot_output.double_registers.fill(9.5);
  image.setFieldbusInputData(&robot_output);
  ExternIODataEx robot_input = robot_output;
  image.getFieldbusOutputData(&robot_input);
  EXPECT_EQ(robot_input.int_registers[0], 9);
  EXPECT_EQ(robot_input.bit_registers[0], 1);

  // Nothing above leaked into the image: after configuration it is all zero.
  ASSERT_TRUE(image.setRobotConfig(makeOption(0, 127, 0, 47, 0, 47)));
  EXPECT_FALSE(image.getBooleanData(127));
  EXPECT_EQ(image.getIntegerData(47), 0);
  EXPECT_EQ(image.getDoubleData(0), 0.0);
  EXPECT_TRUE(image.getOccupyRelationship().empty());
}

// Integer range 10..20, bits 0..7, doubles 30..31.
class RunTimeConfigured : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(image_.setRobotConfig(makeOption(0, 7, 10, 20, 30, 31))); }

  // The marker values -7, 7 and -7.5 show which registers getFieldbusOutputData wrote.
  // RobotInputRecordCarriesExactlyTheRanges relies on them.
  ExternIODataEx transfer() {
    ExternIODataEx record;
    record.bit_registers.fill(7);
    record.int_registers.fill(-7);
    record.double_registers.fill(-7.5);
    image_.getFieldbusOutputData(&record);
    return record;
  }

  ExternIORunTime image_;
};

TEST_F(RunTimeConfigured, OccupancyAndWritesFollowTheHolder) {
  const auto I = ExternIORunTime::Integer;
  // Register 20 is the last of 10..20, so it is accepted. Registers 21 and 9 are outside the
  // range. B is refused while A holds 20, and A occupying its own register again succeeds.
  EXPECT_TRUE(image_.occupyInput("A", I, 20));
  EXPECT_FALSE(image_.occupyInput("A", I, 21));
  EXPECT_FALSE(image_.occupyInput("A", I, 9));
  EXPECT_FALSE(image_.occupyInput("B", I, 20));
  EXPECT_TRUE(image_.occupyInput("A", I, 20));

  EXPECT_TRUE(image_.setIntegerData("A", 20, 7));
  EXPECT_FALSE(image_.setIntegerData("B", 20, 8));
  // Being inside the range is not enough to write; the register must also be held by the caller.
  EXPECT_FALSE(image_.setIntegerData("A", 19, 8)) << "register 19 is free";
  EXPECT_FALSE(image_.setIntegerData("A", 21, 8)) << "register 21 is outside the range";

  // Only the holder can release: B's attempt leaves A holding the register.
  image_.releaseInput("B", I, 20);
  EXPECT_FALSE(image_.occupyInput("B", I, 20));
  EXPECT_TRUE(image_.setIntegerData("A", 20, 7));

  image_.releaseInput("A", I, 20);
  EXPECT_TRUE(image_.getOccupyRelationship().empty());
  EXPECT_FALSE(image_.setIntegerData("A", 20, 9)) << "released registers cannot be written";
  // Releasing drops only the owner. The stored value is kept, still goes to the robot, and is not
  // reset when another owner occupies the register.
  EXPECT_EQ(transfer().int_registers[20], 7) << "the value stays after a release";
  EXPECT_TRUE(image_.occupyInput("B", I, 20));
  EXPECT_EQ(transfer().int_registers[20], 7) << "occupying does not touch the value";
}

// An occupation whose owner name cannot be copied leaves the register free,
// not held by an empty owner that nobody could release.
TEST_F(RunTimeConfigured, FailedOccupationLeavesTheRegisterFree) {
  // Copying this name must allocate, so with the switch set the copy throws inside occupyInput.
  const std::string owner(64, 'o');  // longer than any in-place string
  bool threw = false;
  g_fail_allocations = true;
  try {
    image_.occupyInput(owner, ExternIORunTime::Integer, 15);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  g_fail_allocations = false;
  EXPECT_TRUE(threw);
  // No entry remains for a name that was never stored, and B can occupy register 15 at once.
  EXPECT_TRUE(image_.getOccupyRelationship().empty());
  EXPECT_TRUE(image_.occupyInput("B", ExternIORunTime::Integer, 15));
}

// Block writes: each case starts with integer 12 held by "B" and integer 11
// held by "A"; a refused block changes no value and no owner.
TEST_F(RunTimeConfigured, BlockWritesAreAllOrNothing) {
  using W = ExternIORunTime::BlockWrite;
  struct Case {
    const char* what;
    int first, count;
    W expected;
  };
  // Traced against ints 10..20: (10,2) covers free 10 and A's own 11, so it is written. (10,11)
  // covers 10..20, which includes B's 12, so it is refused. (19,3) reaches 21, outside the range.
  // (13,0x7fffffff) would overflow first+count in int32 and is refused. (13,8) covers 13..20 and
  // is written.
  const Case cases[] = {
      {"free and own registers", 10, 2, W::Written},
      {"whole range but one held by B", 10, 11, W::Refused},
      {"one register past the range", 19, 3, W::Refused},
      {"starts before the range", 9, 2, W::Refused},
      {"empty block", 10, 0, W::Refused},
      {"negative start", -1, 2, W::Refused},
      {"count that would overflow", 13, 0x7fffffff, W::Refused},
      {"own register alone", 11, 1, W::Written},
      {"tail of the range", 13, 8, W::Written},
  };
  // Only the first 11 values are non-zero, and no written case uses more than 8 of them.
  const int32_t values[48] = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh image per case, so each case starts with only B on 12 and A on 11 and sees no writes
    // from earlier cases.
    ExternIORunTime image;
    ASSERT_TRUE(image.setRobotConfig(makeOption(0, 7, 10, 20, 30, 31)));
    ASSERT_TRUE(image.occupyInput("B", Kind::Integer, 12));
    ASSERT_TRUE(image.occupyInput("A", Kind::Integer, 11));
    const auto owners_before = image.getOccupyRelationship();
    EXPECT_EQ(image.occupyAndSetIntegers("A", c.first, c.count, values), c.expected);
    ExternIODataEx in;
    image.copyInputImage(&in);
    if (c.expected == W::Refused) {
      // A refused block leaves the integer image as before the call, equal to a
      // default-constructed record's, and the owner count unchanged. Only the count is compared,
      // not the owners themselves.
      EXPECT_EQ(in.int_registers, ExternIODataEx{}.int_registers);
      EXPECT_EQ(image.getOccupyRelationship().size(), owners_before.size());
      continue;
    }
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(in.int_registers[c.first + i], values[i]);
      // Each register of a written block is now A's, including those that were free before, so A's
      // single write to each succeeds.
      EXPECT_TRUE(image.setIntegerData("A", c.first + i, 1))
          << "register " << c.first + i << " now held by A";
    }
  }
}

// A block whose owner name cannot be copied changes nothing: no register is
// left held by an empty owner, no value is written.
TEST_F(RunTimeConfigured, FailedBlockWriteLeavesEveryRegisterAsItWas) {
  const std::string owner(64, 'o');  // longer than any in-place string
  const int32_t values[3] = {7, 8, 9};
  bool threw = false;
  g_fail_allocations = true;
  try {
    image_.occupyAndSetIntegers(owner, 10, 3, values);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  g_fail_allocations = false;
  EXPECT_TRUE(threw);
  EXPECT_TRUE(image_.getOccupyRelationship().empty());
  ExternIODataEx in;
  image_.copyInputImage(&in);
  EXPECT_EQ(in.int_registers, ExternIODataEx{}.int_registers);
  // The failed call left the registers free, so another owner can take and write all three.
  EXPECT_EQ(image_.occupyAndSetIntegers("B", 10, 3, values), ExternIORunTime::BlockWrite::Written);
}

TEST_F(RunTimeConfigured, BlockWritesOfBitsAndDoublesKeepTheirRanges) {
  using W = ExternIORunTime::BlockWrite;
  const bool bits[8] = {true, false, true, true, false, false, true, true};
  EXPECT_EQ(image_.occupyAndSetBits("modbus", 0, 8, bits), W::Written);
  // Start 1 with count 8 covers bits 1..8, and bit 8 is past 0..7.
  EXPECT_EQ(image_.occupyAndSetBits("modbus", 1, 8, bits), W::Refused) << "bit 8 is outside 0..7";
  // -0.0 and 1e300 check that doubles are stored exactly; the sign of the zero is checked with
  // signbit below.
  const double doubles[2] = {-0.0, 1e300};
  EXPECT_EQ(image_.occupyAndSetDoubles("modbus", 30, 2, doubles), W::Written);
  EXPECT_EQ(image_.occupyAndSetDoubles("modbus", 29, 2, doubles), W::Refused);
  // A name one byte longer than kMaxOwnerBytes is refused even though the registers are free.
  EXPECT_EQ(image_.occupyAndSetDoubles(std::string(ExternIORunTime::kMaxOwnerBytes + 1, 'x'), 30, 1, doubles),
            W::Refused);
  ExternIODataEx in;
  image_.copyInputImage(&in);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(in.bit_registers[i], bits[i] ? 1 : 0);
  EXPECT_TRUE(std::signbit(in.double_registers[30]));
  EXPECT_EQ(in.double_registers[31], 1e300);
  // Eight bits plus two doubles from the two written blocks; the refused calls added no entries.
  EXPECT_EQ(image_.getOccupyRelationship().size(), 10u);
  EXPECT_FALSE(image_.occupyInput("xmlrpc", Kind::Double, 31)) << "the block's registers are held";

  ExternIORunTime fresh;
  // The configuration test comes first, so the null values pointer is never read.
  EXPECT_EQ(fresh.occupyAndSetBits("modbus", 0, 1, bits), W::NotConfigured);
  EXPECT_EQ(fresh.occupyAndSetIntegers("modbus", 0, 1, nullptr), W::NotConfigured);
}

TEST_F(RunTimeConfigured, OwnerNamesMatchByteForByte) {
  struct Case {
    const char* holder;
    const char* caller;
    bool match;
  };
  const Case cases[] = {
      {"Adapter", "Adapter", true}, {"Adapter", "adapter", false}, {"Adapter", "Adapter ", false},
      {"Adapter", "", false},       {"Adapter", " ", false},
  };
  // Each case uses the next integer register, 10..14, so holders left by earlier cases do not get
  // in the way.
  int index = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("holder '") + c.holder + "' caller '" + c.caller + "'");
    ASSERT_TRUE(image_.occupyInput(c.holder, ExternIORunTime::Integer, index));
    EXPECT_EQ(image_.occupyInput(c.caller, ExternIORunTime::Integer, index), c.match);
    EXPECT_EQ(image_.setIntegerData(c.caller, index, 1), c.match);
    // Releasing works only for the holder: otherwise the holder keeps writing.
    image_.releaseInput(c.caller, ExternIORunTime::Integer, index);
    // If the caller matched, its release freed the register and the holder's write is refused.
    // Otherwise the foreign release did nothing and the holder still writes.
    EXPECT_EQ(image_.setIntegerData(c.holder, index, 2), !c.match);
    ++index;
  }
  // A name with an embedded zero byte is a different name from its prefix.
  const std::string with_nul("A\0B", 3);
  // The three-byte name holds bit 0; "A" alone is a different owner and is refused.
  ASSERT_TRUE(image_.occupyInput(with_nul, ExternIORunTime::Boolean, 0));
  EXPECT_FALSE(image_.setBooleanData("A", 0, true));
  EXPECT_TRUE(image_.setBooleanData(with_nul, 0, true));
}

// The empty name holds nothing: no way of occupying takes it, so no register
// can be held by a client that has lost its name.
TEST_F(RunTimeConfigured, TheEmptyOwnerNameIsRefused) {
  using W = ExternIORunTime::BlockWrite;
  const bool bit = true;
  const int32_t number = 5;
  const double real = 0.5;
  EXPECT_FALSE(image_.occupyInput("", ExternIORunTime::Integer, 10));
  EXPECT_EQ(image_.occupyAndSetBits("", 0, 1, &bit), W::Refused);
  EXPECT_EQ(image_.occupyAndSetIntegers("", 10, 1, &number), W::Refused);
  EXPECT_EQ(image_.occupyAndSetDoubles("", 30, 1, &real), W::Refused);
  // Taking whole ranges of all three kinds under the empty name is refused as well.
  EXPECT_EQ(image_.occupyRanges("", ExternIORunTime::Kinds{true, true, true}), W::Refused);
  EXPECT_FALSE(image_.setIntegerData("", 10, 1));
  EXPECT_TRUE(image_.getOccupyRelationship().empty());
  ExternIODataEx in;
  image_.copyInputImage(&in);
  EXPECT_EQ(in.bit_registers[0], 0);
  EXPECT_EQ(in.int_registers[10], 0);
}

TEST_F(RunTimeConfigured, UnknownKindsAreRefused) {
  ASSERT_TRUE(image_.occupyInput("A", ExternIORunTime::Integer, 10));
  // The listing test shows kinds 0, 1 and 2, so 3, -1 and INT32_MAX name no kind.
  for (int32_t raw : {3, -1, INT32_MAX}) {
    const auto kind = static_cast<ExternIORunTime::IOType>(raw);
    EXPECT_FALSE(image_.occupyInput("A", kind, 10));
    // With an unknown kind even index 1000 does not throw, so the kind is checked before the
    // index.
    EXPECT_NO_THROW(image_.releaseInput("A", kind, 10));
    EXPECT_NO_THROW(image_.releaseInput("A", kind, 1000));
  }
  // A's register 10 is still listed once; no call above added or removed an entry.
  EXPECT_EQ(image_.getOccupyRelationship().size(), 1u);
}

TEST_F(RunTimeConfigured, IndexesOutsideTheRegisterCountThrowAndLeaveTheLockFree) {
  ASSERT_TRUE(image_.occupyInput("A", ExternIORunTime::Integer, 10));
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // The indexes fall outside the register counts (128 bits, 48 integers and doubles), not merely
  // outside the configured ranges. The stranger's release at -1 throws, so the index is checked
  // before the owner.
  const Case cases[] = {
      {"read bit 128", [&] { image_.getBooleanData(128); }},
      {"read int -1", [&] { image_.getIntegerData(-1); }},
      {"read double 48", [&] { image_.getDoubleData(48); }},
      {"write bit 128", [&] { image_.setBooleanData("A", 128, true); }},
      {"write int 48", [&] { image_.setIntegerData("A", 48, 1); }},
      {"write double -1", [&] { image_.setDoubleData("A", -1, 1.0); }},
      {"release bit 128", [&] { image_.releaseInput("A", ExternIORunTime::Boolean, 128); }},
      {"release int -1 by a stranger", [&] { image_.releaseInput("Z", ExternIORunTime::Integer, -1); }},
      {"release double 48", [&] { image_.releaseInput("A", ExternIORunTime::Double, 48); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), std::out_of_range);
    // Both locks are free again: a read and a write go through.
    EXPECT_EQ(image_.getIntegerData(47), 0);
    EXPECT_TRUE(image_.setIntegerData("A", 10, 3));
  }
  // Occupying never throws: its range test comes first.
  EXPECT_FALSE(image_.occupyInput("A", ExternIORunTime::Boolean, 128));
  EXPECT_FALSE(image_.occupyInput("A", ExternIORunTime::Integer, -1));
  EXPECT_EQ(image_.getOccupyRelationship().size(), 1u);
}

TEST_F(RunTimeConfigured, ListingIsOrderedByKindThenIndex) {
  ASSERT_TRUE(image_.occupyInput("D", ExternIORunTime::Double, 31));
  ASSERT_TRUE(image_.occupyInput("P", ExternIORunTime::Boolean, 5));
  ASSERT_TRUE(image_.occupyInput("Q", ExternIORunTime::Integer, 12));
  ASSERT_TRUE(image_.occupyInput("R", ExternIORunTime::Boolean, 3));
  ASSERT_TRUE(image_.occupyInput("S", ExternIORunTime::Double, 30));
  const auto listing = image_.getOccupyRelationship();
  struct Entry {
    int32_t type, index;
    const char* owner;
  };
  // Listed by kind (Boolean 0, Integer 1, Double 2), then by index, whatever order the registers
  // were occupied in.
  const Entry expected[] = {{0, 3, "R"}, {0, 5, "P"}, {1, 12, "Q"}, {2, 30, "S"}, {2, 31, "D"}};
  ASSERT_EQ(listing.size(), std::size(expected));
  for (size_t i = 0; i < listing.size(); ++i) {
    EXPECT_EQ(listing[i].type, expected[i].type) << i;
    EXPECT_EQ(listing[i].index, expected[i].index) << i;
    EXPECT_EQ(listing[i].owner, expected[i].owner) << i;
  }
}

TEST_F(RunTimeConfigured, RobotInputRecordCarriesExactlyTheRanges) {
  ASSERT_TRUE(image_.occupyInput("A", ExternIORunTime::Integer, 10));
  ASSERT_TRUE(image_.occupyInput("A", ExternIORunTime::Integer, 20));
  ASSERT_TRUE(image_.occupyInput("A", ExternIORunTime::Boolean, 7));
  ASSERT_TRUE(image_.occupyInput("A", ExternIORunTime::Double, 31));
  ASSERT_TRUE(image_.setIntegerData("A", 10, 1));
  ASSERT_TRUE(image_.setIntegerData("A", 20, 2));
  ASSERT_TRUE(image_.setBooleanData("A", 7, true));
  ASSERT_TRUE(image_.setDoubleData("A", 31, 2.5));
  image_.releaseInput("A", ExternIORunTime::Integer, 20);

  const ExternIODataEx r = transfer();
  for (int i = 0; i < kIntRegisterCount; ++i) {
    // Integer 20 was released but keeps its value 2 and is still in range, so it is sent. Integers
    // 11..19 were never written and are sent as 0. Outside 10..20 the marker -7 survives.
    const int32_t want = i == 10 ? 1 : i == 20 ? 2 : (i > 10 && i < 20) ? 0 : -7;
    EXPECT_EQ(r.int_registers[i], want) << "int " << i;
  }
  for (int i = 0; i < kBitRegisterCount; ++i) {
    // Bits 0..6 are in range and unwritten, so 0. Bit 7 is set. From bit 8 up the marker 7 stays.
    const uint8_t want = i == 7 ? 1 : i < 7 ? 0 : 7;
    EXPECT_EQ(r.bit_registers[i], want) << "bit " << i;
  }
  for (int i = 0; i < kDoubleRegisterCount; ++i) {
    // Double 30 is in range and unwritten, so 0.0. Double 31 carries 2.5. All other doubles keep
    // the marker -7.5.
    const double want = i == 31 ? 2.5 : i == 30 ? 0.0 : -7.5;
    EXPECT_EQ(r.double_registers[i], want) << "double " << i;
  }
}

TEST(RunTimeTransfer, FullAndSingleRegisterRanges) {
  {
    SCOPED_TRACE("full ranges, last registers included");
    ExternIORunTime image;
    ASSERT_TRUE(image.setRobotConfig(makeOption(0, 127, 0, 47, 0, 47)));
    ASSERT_TRUE(image.occupyInput("A", ExternIORunTime::Boolean, 127));
    ASSERT_TRUE(image.occupyInput("A", ExternIORunTime::Integer, 47));
    ASSERT_TRUE(image.occupyInput("A", ExternIORunTime::Double, 47));
    ASSERT_TRUE(image.setBooleanData("A", 127, true));
    ASSERT_TRUE(image.setIntegerData("A", 47, -3));
    ASSERT_TRUE(image.setDoubleData("A", 47, 1e300));
    ExternIODataEx r;
    r.bit_registers.fill(9);
    r.int_registers.fill(9);
    r.double_registers.fill(9);
    image.getFieldbusOutputData(&r);
    // With full ranges every register is overwritten, and the last index of each kind carrying its
    // value shows the upper bounds are inclusive.
    for (int i = 0; i < 127; ++i) EXPECT_EQ(r.bit_registers[i], 0) << i;
    for (int i = 0; i < 47; ++i) EXPECT_EQ(r.int_registers[i], 0) << i;
    for (int i = 0; i < 47; ++i) EXPECT_EQ(r.double_registers[i], 0.0) << i;
    EXPECT_EQ(r.bit_registers[127], 1);
    EXPECT_EQ(r.int_registers[47], -3);
    EXPECT_EQ(r.double_registers[47], 1e300);
  }
  {
    SCOPED_TRACE("one-register ranges");
    ExternIORunTime image;
    // One-register ranges at bit 64, integer 0 and double 47. Only those three registers replace
    // the marker 9.
    ASSERT_TRUE(image.setRobotConfig(makeOption(64, 64, 0, 0, 47, 47)));
    ExternIODataEx r;
    r.bit_registers.fill(9);
    r.int_registers.fill(9);
    r.double_registers.fill(9);
    image.getFieldbusOutputData(&r);
    for (int i = 0; i < kBitRegisterCount; ++i) EXPECT_EQ(r.bit_registers[i], i == 64 ? 0 : 9) << i;
    for (int i = 0; i < kIntRegisterCount; ++i) EXPECT_EQ(r.int_registers[i], i == 0 ? 0 : 9) << i;
    for (int i = 0; i < kDoubleRegisterCount; ++i) EXPECT_EQ(r.double_registers[i], i == 47 ? 0 : 9) << i;
  }
}

TEST_F(RunTimeConfigured, RobotOutputsReplaceTheWholeOutputImage) {
  ExternIODataEx out;
  // The stored bytes cycle 0, 1, 2, so the 2s check that any non-zero byte reads as true.
  for (int i = 0; i < kBitRegisterCount; ++i) out.bit_registers[i] = static_cast<uint8_t>(i % 3);
  for (int i = 0; i < kIntRegisterCount; ++i) out.int_registers[i] = -100 * i;
  for (int i = 0; i < kDoubleRegisterCount; ++i) out.double_registers[i] = i + 0.25;
  image_.setFieldbusInputData(&out);
  // Registers outside the configured ranges are readable too; any non-zero
  // byte reads as a set bit.
  for (int i = 0; i < kBitRegisterCount; ++i) EXPECT_EQ(image_.getBooleanData(i), i % 3 != 0) << i;
  for (int i = 0; i < kIntRegisterCount; ++i) EXPECT_EQ(image_.getIntegerData(i), -100 * i) << i;
  for (int i = 0; i < kDoubleRegisterCount; ++i) EXPECT_EQ(image_.getDoubleData(i), i + 0.25) << i;

  ExternIODataEx next;
  next.int_registers[47] = 5;
  // A second record replaces the whole output image rather than merging with it, so register 46 no
  // longer holds -4600.
  image_.setFieldbusInputData(&next);
  EXPECT_EQ(image_.getIntegerData(46), 0);
  EXPECT_EQ(image_.getIntegerData(47), 5);
}

}  // namespace

namespace {

// The change hook is called once for each write that changed a value, and
// for nothing else: a write of the value already there (bit for bit), an
// occupation, a release, a refused write. -0.0 over 0.0 is a change the
// robot sees; a NaN over the same NaN is not.
TEST(RunTimeChangeHook, CalledForEachWriteThatChangesAValue) {
  ExternIORunTime image;
  int calls = 0;
  // Installed before configuration, so the count below also shows that configuring and occupying
  // do not fire the hook.
  image.setInputChangeHook([&calls] { ++calls; });
  ASSERT_TRUE(image.setRobotConfig(makeOption(0, 127, 0, 47, 0, 47)));
  ASSERT_TRUE(image.occupyInput("a", ExternIORunTime::Boolean, 3));
  ASSERT_TRUE(image.occupyInput("a", ExternIORunTime::Integer, 3));
  ASSERT_TRUE(image.occupyInput("a", ExternIORunTime::Double, 3));
  EXPECT_EQ(calls, 0) << "occupying changes no value";

  const double nan = std::nan("1");
  const bool bits_on[] = {true, true};
  const bool bits_mixed[] = {true, false};
  const int32_t ints[] = {7, 8};
  const double zeros[] = {0.0, 0.0};
  const double negative_zero[] = {-0.0, 0.0};
  const double nans[] = {nan, 0.0};
  struct Case {
    const char* what;
    std::function<bool()> write;
    int calls;  // after this write, counted from the start
  };
  // Expected counts are cumulative. A block fires once however many registers changed: bits 10 and
  // 11 going 0,0 to 1,1 count once (5), and 1,1 to 1,0 once (6). Doubles 20 and 21 were never
  // written, so zeros change nothing (7). -0.0 (8) and NaN (9) each change register 20.
  const Case cases[] = {
      {"bit 0 -> 1", [&] { return image.setBooleanData("a", 3, true); }, 1},
      {"bit 1 -> 1", [&] { return image.setBooleanData("a", 3, true); }, 1},
      {"int 0 -> 5", [&] { return image.setIntegerData("a", 3, 5); }, 2},
      {"int 5 -> 5", [&] { return image.setIntegerData("a", 3, 5); }, 2},
      {"double 0.0 -> 0.0", [&] { return image.setDoubleData("a", 3, 0.0); }, 2},
      {"double 0.0 -> -0.0", [&] { return image.setDoubleData("a", 3, -0.0); }, 3},
      {"double -> NaN", [&] { return image.setDoubleData("a", 3, nan); }, 4},
      {"double NaN -> same NaN", [&] { return image.setDoubleData("a", 3, nan); }, 4},
      {"refused: another owner", [&] { return !image.setIntegerData("b", 3, 9); }, 4},
      {"block of bits, both new",
       [&] { return image.occupyAndSetBits("a", 10, 2, bits_on) == ExternIORunTime::BlockWrite::Written; },
       5},
      {"block of bits, one changed",
       [&] { return image.occupyAndSetBits("a", 10, 2, bits_mixed) == ExternIORunTime::BlockWrite::Written; },
       6},
      {"block of bits, none changed",
       [&] { return image.occupyAndSetBits("a", 10, 2, bits_mixed) == ExternIORunTime::BlockWrite::Written; },
       6},
      {"block of ints",
       [&] { return image.occupyAndSetIntegers("a", 20, 2, ints) == ExternIORunTime::BlockWrite::Written; },
       7},
      {"block of doubles, same",
       [&] { return image.occupyAndSetDoubles("a", 20, 2, zeros) == ExternIORunTime::BlockWrite::Written; },
       7},
      {"block of doubles, -0.0",
       [&] {
         return image.occupyAndSetDoubles("a", 20, 2, negative_zero) == ExternIORunTime::BlockWrite::Written;
       },
       8},
      {"block of doubles, NaN",
       [&] { return image.occupyAndSetDoubles("a", 20, 2, nans) == ExternIORunTime::BlockWrite::Written; },
       9},
      {"block refused: held by another",
       [&] { return image.occupyAndSetIntegers("b", 20, 1, ints) == ExternIORunTime::BlockWrite::Refused; },
       9},
      {"release",
       [&] {
         image.releaseInput("a", ExternIORunTime::Integer, 3);
         return true;
       },
       9},
  };
  // The cases must run in this order, since each expects the values the one before left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.write());
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace

}  // namespace fieldbus
