// The register image's fail-safe inputs: owners that go quiet lose their
// registers, what a lost register carries, and the health bit. Time is an
// injected clock moved by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "image/ExternIORunTime.h"

namespace fieldbus {

namespace {

using std::chrono::milliseconds;
using Clock = ExternIORunTime::Clock;
using FaultAction = ExternIORunTime::FaultAction;

constexpr milliseconds kTimeout{1000};

RegisterRanges fullRanges() {
  RegisterRanges r;
  r.bit_first = 0;
  r.bit_last = 127;
  r.int_first = 0;
  r.int_last = 47;
  r.double_first = 0;
  r.double_last = 47;
  return r;
}

class InputTimeoutTest : public ::testing::Test {
 protected:
  // A configured image with the given fail-safe settings and the clock at 0.
  void make(FaultAction action, int health_bit = -1, RegisterRanges ranges = fullRanges()) {
    image_ = std::make_unique<ExternIORunTime>();
    ExternIORunTime::FailSafe fs;
    fs.input_timeout = kTimeout;
    fs.fault_action = action;
    fs.health_bit = health_bit;
    ASSERT_TRUE(image_->setFailSafe(fs, [this] { return now_; }));
    ASSERT_TRUE(image_->setRobotConfig(ranges));
  }
  void advance(milliseconds d) { now_ += d; }
  std::vector<std::string> expire() {
    std::vector<std::string> names;
    for (const auto& q : image_->expireQuietOwners()) names.push_back(q.owner);
    return names;
  }
  ExternIODataEx sent() {
    ExternIODataEx record;
    image_->getFieldbusOutputData(&record);
    return record;
  }

  Clock::time_point now_{};
  std::unique_ptr<ExternIORunTime> image_;
};

// Each owner has its own clock: a write to any of its registers renews all of
// them, an occupation that takes a free register starts it, and a quiet owner
// loses everything it holds, once, counted.
TEST_F(InputTimeoutTest, QuietOwnerLosesAllItsRegistersAndOnlyIt) {
  make(FaultAction::Hold);
  ExternIORunTime& im = *image_;
  ASSERT_TRUE(im.occupyInput("plc", ExternIORunTime::Integer, 1));
  ASSERT_TRUE(im.occupyInput("plc", ExternIORunTime::Double, 2));
  ASSERT_TRUE(im.occupyInput("hmi", ExternIORunTime::Boolean, 3));  // occupied, never written
  ASSERT_TRUE(im.setIntegerData("plc", 1, 7));

  advance(milliseconds(600));
  ASSERT_TRUE(im.setIntegerData("plc", 1, 7));  // the same value still renews
  // Occupying again what it already holds is no sign of life.
  ASSERT_TRUE(im.occupyInput("hmi", ExternIORunTime::Boolean, 3));
  EXPECT_TRUE(expire().empty());

  advance(milliseconds(400));  // hmi: 1000 ms since it took bit 3; plc: 400 ms
  const auto quiet = im.expireQuietOwners();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].owner, "hmi");
  EXPECT_EQ(quiet[0].registers, 1);
  EXPECT_EQ(im.inputTimeouts(), 1u);
  EXPECT_FALSE(im.setBooleanData("hmi", 3, true));
  EXPECT_TRUE(expire().empty()) << "an owner is reported once";

  // plc's double register 2 was never written, but plc wrote integer 1.
  advance(milliseconds(500));
  EXPECT_TRUE(im.setDoubleData("plc", 2, 1.5));
  advance(milliseconds(999));
  EXPECT_TRUE(expire().empty());
  advance(milliseconds(1));
  EXPECT_EQ(expire(), std::vector<std::string>{"plc"});
  EXPECT_TRUE(im.getOccupyRelationship().empty());
  EXPECT_EQ(im.inputTimeouts(), 2u);

  // Back with a new occupation: a fresh clock, the registers free to take.
  ASSERT_TRUE(im.occupyInput("hmi", ExternIORunTime::Integer, 1));
  advance(milliseconds(999));
  EXPECT_TRUE(expire().empty());
}

// Block writes (Modbus, EtherNet/IP) take and renew like single writes; an
// owner that released everything is forgotten and never reported.
TEST_F(InputTimeoutTest, BlockWritesRenewAndReleasedOwnersAreNotReported) {
  make(FaultAction::Hold);
  ExternIORunTime& im = *image_;
  const int32_t ints[2] = {5, 6};
  ASSERT_EQ(im.occupyAndSetIntegers("modbus", 10, 2, ints), ExternIORunTime::BlockWrite::Written);
  ASSERT_TRUE(im.occupyInput("gone", ExternIORunTime::Integer, 20));
  im.releaseInput("gone", ExternIORunTime::Integer, 20);
  advance(milliseconds(800));
  ASSERT_EQ(im.occupyAndSetIntegers("modbus", 11, 1, ints), ExternIORunTime::BlockWrite::Written);
  advance(milliseconds(800));
  EXPECT_TRUE(expire().empty());
  advance(milliseconds(200));
  EXPECT_EQ(expire(), std::vector<std::string>{"modbus"});
  EXPECT_EQ(sent().int_registers[10], 5) << "hold keeps the last value";
}

// What a register carries after each way of losing it, for both actions. An
// explicit release always keeps the value.
TEST_F(InputTimeoutTest, FaultActionDecidesWhatALostRegisterCarries) {
  const ExternIORunTime::Kinds ints{false, true, false};
  struct Case {
    const char* how;
    FaultAction action;
    int32_t expected;
    bool still_held;
  };
  const Case cases[] = {
      {"timeout", FaultAction::Hold, 42, false}, {"timeout", FaultAction::Zero, 0, false},
      {"lost", FaultAction::Hold, 42, false},    {"lost", FaultAction::Zero, 0, false},
      {"idle", FaultAction::Hold, 42, true},     {"idle", FaultAction::Zero, 0, true},
      {"release", FaultAction::Zero, 42, false}, {"releaseRanges", FaultAction::Zero, 42, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.action == FaultAction::Zero ? " zero" : " hold"));
    make(c.action);
    ExternIORunTime& im = *image_;
    const std::string owner = "enip";
    ASSERT_EQ(im.occupyRanges(owner, ints), ExternIORunTime::BlockWrite::Written);
    ASSERT_TRUE(im.setIntegerData(owner, 4, 42));
    ASSERT_TRUE(im.occupyInput("other", ExternIORunTime::Integer, 0) == false);  // enip holds all ints
    const std::string how = c.how;
    if (how == "timeout") {
      advance(kTimeout);
      ASSERT_EQ(expire().size(), 1u);
    } else if (how == "lost") {
      im.loseRanges(owner, ints);
    } else if (how == "idle") {
      im.faultRanges(owner, ints);
    } else if (how == "release") {
      im.releaseInput(owner, ExternIORunTime::Integer, 4);
    } else {
      im.releaseRanges(owner, ints);
    }
    EXPECT_EQ(sent().int_registers[4], c.expected);
    EXPECT_EQ(im.setIntegerData(owner, 4, 1), c.still_held);
  }
}

// The health bit: held by the image, out of every client's reach, skipped by
// block writes over it, and 1 exactly while some owner holding registers is
// within its timeout.
TEST_F(InputTimeoutTest, HealthBitFollowsTheOwnersAndNoClientTouchesIt) {
  constexpr int kHealth = 5;
  make(FaultAction::Zero, kHealth);
  ExternIORunTime& im = *image_;
  EXPECT_EQ(sent().bit_registers[kHealth], 0) << "nobody has written yet";

  EXPECT_FALSE(im.occupyInput("plc", ExternIORunTime::Boolean, kHealth));
  EXPECT_FALSE(im.occupyInput(ExternIORunTime::kHealthOwner, ExternIORunTime::Boolean, kHealth));
  EXPECT_FALSE(im.occupyInput(ExternIORunTime::kHealthOwner, ExternIORunTime::Integer, 0));
  EXPECT_FALSE(im.setBooleanData(ExternIORunTime::kHealthOwner, kHealth, true));
  im.releaseInput(ExternIORunTime::kHealthOwner, ExternIORunTime::Boolean, kHealth);
  const bool one = true;
  EXPECT_EQ(im.occupyAndSetBits("modbus", kHealth, 1, &one), ExternIORunTime::BlockWrite::Refused);
  const auto owners = im.getOccupyRelationship();
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].index, kHealth);
  EXPECT_EQ(owners[0].owner, ExternIORunTime::kHealthOwner);

  // A block over the health bit writes the others and passes over it; a
  // whole-range occupation leaves it too.
  bool bits[8] = {true, true, true, true, true, false, true, true};
  ASSERT_EQ(im.occupyAndSetBits("modbus", 0, 8, bits), ExternIORunTime::BlockWrite::Written);
  EXPECT_EQ(im.occupyRanges("enip", {true, false, false}), ExternIORunTime::BlockWrite::Refused);
  ExternIODataEx record = sent();
  EXPECT_EQ(record.bit_registers[4], 1);
  EXPECT_EQ(record.bit_registers[6], 1);
  EXPECT_EQ(record.bit_registers[kHealth], 1) << "modbus wrote just now";

  advance(kTimeout - milliseconds(1));
  EXPECT_EQ(sent().bit_registers[kHealth], 1);
  advance(milliseconds(1));
  EXPECT_EQ(sent().bit_registers[kHealth], 0) << "falls with the timeout, before the sweep";
  ASSERT_EQ(expire(), std::vector<std::string>{"modbus"});
  record = sent();
  EXPECT_EQ(record.bit_registers[4], 0) << "zero after the timeout";
  EXPECT_EQ(record.bit_registers[kHealth], 0);
  ASSERT_EQ(im.getOccupyRelationship().size(), 1u) << "the health bit stays held";
  EXPECT_EQ(im.occupyRanges("enip", {true, false, false}), ExternIORunTime::BlockWrite::Written);
  EXPECT_EQ(im.getOccupyRelationship().size(), 128u);
}

TEST_F(InputTimeoutTest, RangesThatLeaveOutTheHealthBitAreRefused) {
  image_ = std::make_unique<ExternIORunTime>();
  ExternIORunTime::FailSafe fs;
  fs.input_timeout = kTimeout;
  fs.health_bit = 64;
  ASSERT_TRUE(image_->setFailSafe(fs));
  RegisterRanges r = fullRanges();
  r.bit_last = 63;
  EXPECT_FALSE(image_->setRobotConfig(r));
  r.bit_first = 64;
  r.bit_last = 64;
  EXPECT_TRUE(image_->setRobotConfig(r));
}

TEST(InputTimeoutSettings, BadSettingsAreRefusedAndNoTimeoutExpiresNothing) {
  ExternIORunTime image;
  ExternIORunTime::FailSafe fs;
  fs.health_bit = 3;  // without a timeout
  EXPECT_FALSE(image.setFailSafe(fs));
  fs.input_timeout = kTimeout;
  fs.health_bit = 128;
  EXPECT_FALSE(image.setFailSafe(fs));
  fs.health_bit = -2;
  EXPECT_FALSE(image.setFailSafe(fs));

  // The default: owners never time out.
  Clock::time_point now{};
  ExternIORunTime::FailSafe off;
  ASSERT_TRUE(image.setFailSafe(off, [&now] { return now; }));
  ASSERT_TRUE(image.setRobotConfig(fullRanges()));
  ASSERT_TRUE(image.occupyInput("plc", ExternIORunTime::Integer, 1));
  now += std::chrono::hours(24);
  EXPECT_TRUE(image.expireQuietOwners().empty());
  EXPECT_EQ(image.getOccupyRelationship().size(), 1u);
}

}  // namespace

}  // namespace fieldbus
