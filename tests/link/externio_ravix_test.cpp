// The robot link against the controller simulator on loopback: recipe name
// lists, register packing both ways, connection and configuration results,
// and recovery of a lost link while the real exchange loop drives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/FieldbusDaemon.h"
#include "fake_clock.h"
#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "stats/BridgeStats.h"
#include "support/log_entries.h"
#include "support/options.h"
#include "support/polling.h"
#include "support/sim_process.h"

namespace fieldbus {

namespace {

using test_support::eventually;
using test_support::makeOption;
using test_support::SimProcess;
using test_support::unusedPort;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::vector<std::string> run(const std::string& prefix, int first, int last) {
  std::vector<std::string> names;
  for (int i = first; i <= last; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::string kWord0 = "input_bit_registers0_to_31";
const std::string kWord1 = "input_bit_registers32_to_63";

// The variables of one "input t_us=... name=value ..." line of the simulator.
std::map<std::string, std::string> parseInputLine(const std::string& line) {
  std::map<std::string, std::string> values;
  std::istringstream stream(line);
  std::string token;
  stream >> token;  // "input"
  while (stream >> token) {
    const auto eq = token.find('=');
    if (eq != std::string::npos) values[token.substr(0, eq)] = token.substr(eq + 1);
  }
  values.erase("t_us");
  return values;
}

// Number of log entries in captured standard output, and of those whose
// message contains `text`.
int countEntries(const std::string& out) { return static_cast<int>(parseLogEntries(out).size()); }
int countEntriesWith(const std::string& out, const std::string& text) {
  int count = 0;
  for (const LogEntry& entry : parseLogEntries(out)) count += entry.message.find(text) != std::string::npos;
  return count;
}

// Captures standard output (where the logger writes) for its lifetime; an
// assertion that returns early still ends the capture.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// ---------------------------------------------------------------------------
// Recipe name lists

struct NameListCase {
  const char* label;
  ExternIOOption option;
  std::vector<std::string> expected;
};

void PrintTo(const NameListCase& c, std::ostream* os) { *os << c.label; }

class InputNameListTest : public ::testing::TestWithParam<NameListCase> {};

TEST_P(InputNameListTest, ListsTheClaimedVariablesInWireOrder) {
  EXPECT_EQ(ExternIORavix::inputNameList(GetParam().option), GetParam().expected);
}

const std::vector<std::string> kInt0 = {"input_int_register0"};
const std::vector<std::string> kDouble0 = {"input_double_register0"};

INSTANTIATE_TEST_SUITE_P(
    RangeShapes, InputNameListTest,
    ::testing::Values(
        NameListCase{"full", makeOption(0, 127, 0, 47, 0, 47),
                     concat({{kWord0, kWord1},
                             run("input_bit_register", 64, 127),
                             run("input_int_register", 0, 47),
                             run("input_double_register", 0, 47)})},
        NameListCase{"bits10to20", makeOption(10, 20, 0, 0, 0, 0), concat({{kWord0}, kInt0, kDouble0})},
        NameListCase{"bits0to32", makeOption(0, 32, 0, 0, 0, 0), concat({{kWord0, kWord1}, kInt0, kDouble0})},
        NameListCase{"bits40to40", makeOption(40, 40, 0, 0, 0, 0), concat({{kWord1}, kInt0, kDouble0})},
        NameListCase{"bits0to64", makeOption(0, 64, 0, 0, 0, 0),
                     concat({{kWord0, kWord1, "input_bit_register64"}, kInt0, kDouble0})},
        NameListCase{"bits70to80", makeOption(70, 80, 0, 0, 0, 0),
                     concat({run("input_bit_register", 70, 80), kInt0, kDouble0})},
        NameListCase{"bits64to64", makeOption(64, 64, 0, 0, 0, 0),
                     concat({{"input_bit_register64"}, kInt0, kDouble0})},
        NameListCase{"bits127to127", makeOption(127, 127, 0, 0, 0, 0),
                     concat({{"input_bit_register127"}, kInt0, kDouble0})},
        NameListCase{"int5to5", makeOption(0, 0, 5, 5, 46, 47),
                     concat({{kWord0, "input_int_register5"}, run("input_double_register", 46, 47)})},
        NameListCase{"unconfiguredKindsAreLeftOut", makeOption(-1, -1, 3, 4, -1, 7),
                     run("input_int_register", 3, 4)}),
    [](const ::testing::TestParamInfo<NameListCase>& info) { return std::string(info.param.label); });

TEST(OutputNameListTest, IsTheFixedListOf162Names) {
  const std::vector<std::string> expected =
      concat({{"output_bit_registers0_to_31", "output_bit_registers32_to_63"},
              run("output_bit_register", 64, 127),
              run("output_int_register", 0, 47),
              run("output_double_register", 0, 47)});
  EXPECT_EQ(ExternIORavix::outputNameList(), expected);
  EXPECT_EQ(expected.size(), 162u);
}

// ---------------------------------------------------------------------------
// Direct use of the robot link against the simulator

class RobotLinkTest : public ::testing::Test {
 protected:
  // Connects, configures `option` and starts synchronisation.
  void bringUp(ExternIORavix* link, const ExternIOOption& option) {
    ASSERT_TRUE(link->connectRobot(option));
    ASSERT_TRUE(link->configRobotDataExchange(option));
    ASSERT_TRUE(link->startRobot());
    ASSERT_EQ(link->connectionState(), ExternIORavix::kStarted);
  }
};

TEST_F(RobotLinkTest, OutputWordsAndRegistersArriveUnpacked) {
  SimProcess sim({"--rate", "200"});
  ExternIORavix link(sim.port());
  const ExternIOOption option = makeOption(0, 10, 0, 0, 0, 0);  // outputs do not depend on the ranges
  bringUp(&link, option);

  ASSERT_TRUE(sim.command("set output_bit_registers0_to_31 2147483649"));  // bits 0 and 31
  ASSERT_TRUE(sim.command("set output_bit_registers32_to_63 1"));
  ASSERT_TRUE(sim.command("set output_bit_register64 1"));
  ASSERT_TRUE(sim.command("set output_bit_register127 1"));
  ASSERT_TRUE(sim.command("set output_int_register0 -7"));
  ASSERT_TRUE(sim.command("set output_double_register47 2.5"));
  ASSERT_TRUE(sim.command("set output_int_register47 123456"));

  ExternIODataEx record;
  record.bit_registers.fill(7);  // every bit register must be rewritten as 0 or 1
  ASSERT_TRUE(eventually(
      [&] { return link.getRobotOutputData(&record, option) && record.int_registers[47] == 123456; }));

  std::vector<int> set_bits;
  for (int i = 0; i < kBitRegisterCount; ++i) {
    ASSERT_LE(record.bit_registers[i], 1) << "bit register " << i;
    if (record.bit_registers[i] != 0) set_bits.push_back(i);
  }
  EXPECT_EQ(set_bits, (std::vector<int>{0, 31, 32, 64, 127}));
  EXPECT_EQ(record.int_registers[0], -7);
  EXPECT_EQ(record.double_registers[47], 2.5);
  EXPECT_EQ(record.double_registers[0], 0.0);
}

struct InputPackingCase {
  const char* label;
  ExternIOOption option;
  std::vector<std::pair<int, uint8_t>> bits;  // bit register, byte
  std::map<std::string, std::string> expected;
  std::vector<std::string> absent;
};

void PrintTo(const InputPackingCase& c, std::ostream* os) { *os << c.label; }

class InputPackingTest : public ::testing::TestWithParam<InputPackingCase> {};

// The simulator prints every input package whose values changed; the first
// one after configuration carries the record's values.
TEST_P(InputPackingTest, SendsTheClaimedVariablesFromTheRecord) {
  const InputPackingCase& c = GetParam();
  SimProcess sim({"--rate", "200", "--print-inputs"});
  ExternIORavix link(sim.port());
  ASSERT_TRUE(link.connectRobot(c.option));
  ASSERT_TRUE(link.configRobotDataExchange(c.option));
  ASSERT_TRUE(link.startRobot());

  ExternIODataEx record;
  for (const auto& bit : c.bits) record.bit_registers[bit.first] = bit.second;
  record.int_registers[5] = -42;
  record.double_registers[2] = 1.5;
  const std::size_t from = sim.lineCount();
  ASSERT_TRUE(link.setRobotInputData(&record, c.option));

  const int at = sim.waitForPrefix("input ", from);
  ASSERT_GE(at, 0) << sim.transcript();
  const auto values = parseInputLine(sim.lineAt(at));
  for (const auto& kv : c.expected) {
    ASSERT_TRUE(values.count(kv.first)) << kv.first << " missing in " << sim.lineAt(at);
    EXPECT_EQ(values.at(kv.first), kv.second) << kv.first;
  }
  for (const auto& name : c.absent) EXPECT_EQ(values.count(name), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, InputPackingTest,
    ::testing::Values(
        // The whole word is packed, register 20 too although outside the range;
        // byte 2 counts as set.
        InputPackingCase{
            "wordFromAllItsRegisters",
            makeOption(0, 10, 5, 5, 2, 2),
            {{0, 1}, {5, 2}, {20, 1}, {40, 1}},
            {{kWord0, "1048609"}, {"input_int_register5", "-42"}, {"input_double_register2", "1.5"}},
            {kWord1, "input_int_register4"}},
        InputPackingCase{
            "upperWordAndSingles",
            makeOption(33, 65, 0, 0, 0, 0),
            {{31, 1}, {32, 1}, {63, 3}, {64, 0}, {65, 9}},
            {{kWord1, "2147483649"}, {"input_bit_register64", "0"}, {"input_bit_register65", "1"}},
            {kWord0, "input_bit_register66"}},
        InputPackingCase{
            "singlesWithinTheRangeOnly",
            makeOption(80, 100, 0, 0, 0, 0),
            {{70, 1}, {80, 1}, {99, 0}, {100, 2}, {101, 1}},
            {{"input_bit_register80", "1"}, {"input_bit_register99", "0"}, {"input_bit_register100", "1"}},
            {kWord0, kWord1, "input_bit_register70", "input_bit_register79", "input_bit_register101"}}),
    [](const ::testing::TestParamInfo<InputPackingCase>& info) { return std::string(info.param.label); });

TEST_F(RobotLinkTest, ConnectionRefusedLeavesTheStateAndLogsAnError) {
  const int port = unusedPort();
  ExternIORavix link(port);
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  StdoutCapture capture;
  EXPECT_FALSE(link.connectRobot(option));
  const std::string out = capture.take();
  EXPECT_EQ(link.connectionState(), ExternIORavix::kDisconnected);
  EXPECT_EQ(link.configState(), ExternIORavix::kNotConfigured);
  EXPECT_THAT(out, HasSubstr("[INFO] - [\n\nRAVIX connect robot\n\n] - [connectRobot - line: "));
  EXPECT_THAT(
      out, HasSubstr("[ERROR] - [\n\nRAVIX connect exception socket connect fail: Connection refused\n\n"));
  // The status's view of it: where, why, and that the loop tries again.
  const ExternIORavix::Diagnosis d = link.diagnosis();
  const std::string endpoint = option.ip + ":" + std::to_string(port);
  EXPECT_EQ(d.controller, endpoint);
  EXPECT_EQ(d.last_error, "cannot connect to " + endpoint + ": socket connect fail: Connection refused");
  EXPECT_TRUE(d.retrying);
  EXPECT_GE(d.retry_in_ms, 0);
  EXPECT_LE(d.retry_in_ms, 100);
}

TEST_F(RobotLinkTest, ConnectSucceedsFromThePausedState) {
  SimProcess sim({"--rate", "200"});
  ExternIORavix link(sim.port());
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  bringUp(&link, option);
  ASSERT_TRUE(link.stopRobot());
  ASSERT_EQ(link.connectionState(), ExternIORavix::kPaused);
  EXPECT_TRUE(link.connectRobot(option));
  EXPECT_EQ(link.connectionState(), ExternIORavix::kConnected);
}

TEST_F(RobotLinkTest, ConfigurationLogsRangesAndReportsARefusedSetUpUntilOneSucceeds) {
  SimProcess sim({"--rate", "200"});
  ExternIORavix link(sim.port());
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  ASSERT_TRUE(link.connectRobot(option));

  StdoutCapture capture;
  const bool configured = link.configRobotDataExchange(option);
  const std::string out = capture.take();
  ASSERT_TRUE(configured);
  EXPECT_EQ(link.configState(), ExternIORavix::kConfigured);
  EXPECT_THAT(out, HasSubstr("[INFO] - [\n\nRAVIX start config...\n"
                             "\tbool registers range: [0, 127]\n"
                             "\tint registers range: [0, 47]\n"
                             "\tfloat registers range: [0, 47]\n"
                             "\n\n] - [configRobotDataExchange - line: "));
  EXPECT_THAT(out, HasSubstr("\n\nRAVIX config success\n\n"));

  ASSERT_TRUE(sim.command("refuse-setup 1"));
  StdoutCapture refused_capture;
  const bool refused_result = link.configRobotDataExchange(option);
  const std::string refused = refused_capture.take();
  EXPECT_FALSE(refused_result);
  EXPECT_EQ(link.configState(), ExternIORavix::kConfigFailed);
  EXPECT_EQ(link.connectionState(), ExternIORavix::kConnected) << "a refusal keeps the connection";
  EXPECT_THAT(refused, HasSubstr("[ERROR] - [\n\nRAVIX setup recipe fail: "));

  EXPECT_TRUE(link.configRobotDataExchange(option));
  EXPECT_EQ(link.configState(), ExternIORavix::kConfigured);
  EXPECT_TRUE(link.startRobot());
}

// The output recipe asks for the rate set on the link, and a refused output
// set-up names it.
TEST_F(RobotLinkTest, OutputRecipeAsksForTheConfiguredRate) {
  SimProcess sim;  // streams at the rate asked for
  ExternIORavix link(sim.port());
  link.setOutputFrequency(125.0);
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  ASSERT_TRUE(link.connectRobot(option));
  ASSERT_TRUE(link.configRobotDataExchange(option));
  const int setup = sim.waitForPrefix("setup output ", 0);
  ASSERT_GE(setup, 0) << sim.transcript();
  EXPECT_THAT(sim.lineAt(setup), HasSubstr(" frequency=125"));

  link.setOutputFrequency(62.5);
  ASSERT_TRUE(sim.command("declare output_int_register0 IN_USE"));
  StdoutCapture capture;
  EXPECT_FALSE(link.configRobotDataExchange(option));
  EXPECT_THAT(capture.take(), HasSubstr("error type: IN_USE (output recipe at 62.5 Hz)\n\n"));
}

// A set-up cut short by the controller closing the connection or by no answer
// in time is a lost link, not a refusal: isInputInUse (state 2) stays false,
// and the next connection configures as usual.
TEST_F(RobotLinkTest, SetUpCutShortIsALostLinkNotARefusal) {
  const struct {
    const char* name;
    std::string fault;
    std::string shown;  // the simulator's line once the fault is in place
  } cases[] = {
      {"end of file", "close", "disconnected"},
      {"no answer in time", "mute setup-inputs 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim({"--rate", "200"});
    ExternIORavix link(sim.port());
    const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
    ASSERT_TRUE(link.connectRobot(option));
    const std::size_t before = sim.lineCount();
    ASSERT_TRUE(sim.command(c.fault));
    if (!c.shown.empty()) {
      ASSERT_GE(sim.waitForPrefix(c.shown, before), 0) << sim.transcript();
    }

    StdoutCapture capture;
    EXPECT_FALSE(link.configRobotDataExchange(option));
    capture.take();
    EXPECT_EQ(link.connectionState(), ExternIORavix::kDisconnected);
    EXPECT_EQ(link.configState(), ExternIORavix::kNotConfigured) << "not a refusal";

    bringUp(&link, option);
    EXPECT_EQ(link.configState(), ExternIORavix::kConfigured);
  }
}

// A controller that stops sending is a lost link: the receive gives up at the
// package deadline, the record stays as it was, and the link asks
// for a new connection and configuration without sending on the dead one.
TEST_F(RobotLinkTest, StalledControllerIsALostLink) {
  SimProcess sim({"--rate", "200"});
  ExternIORavix link(sim.port());
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  bringUp(&link, option);
  ExternIODataEx record;
  ASSERT_TRUE(link.getRobotOutputData(&record, option));

  ASSERT_TRUE(sim.command("stall 3000"));
  ExternIODataEx before;
  before.bit_registers.fill(5);
  before.int_registers.fill(-3);
  before.double_registers.fill(0.25);
  record = before;
  StdoutCapture capture;
  bool received = true;
  // Packages already under way may still arrive; the stall shows within a few calls.
  for (int i = 0; i < 50 && received; ++i) {
    record = before;
    received = link.getRobotOutputData(&record, option);
  }
  const bool sent = link.setRobotInputData(&record, option);
  const std::string out = capture.take();
  ASSERT_FALSE(received);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0)
      << "a failed receive leaves the record untouched";
  EXPECT_EQ(link.connectionState(), ExternIORavix::kDisconnected);
  EXPECT_EQ(link.configState(), ExternIORavix::kNotConfigured);
  EXPECT_FALSE(sent) << "no input recipe on a lost link";
  EXPECT_EQ(countEntriesWith(out, "RAVIX receive fail"), 1) << out;
  EXPECT_EQ(countEntriesWith(out, "RAVIX link lost: no data package of output recipe "), 1) << out;
  EXPECT_EQ(countEntries(out), 2) << out;
  EXPECT_THAT(out, HasSubstr("[ERROR] - [\n\nRAVIX receive fail\n\n] - [getRobotOutputData - line: "));
  const ExternIORavix::Diagnosis d = link.diagnosis();
  EXPECT_THAT(d.last_error, HasSubstr("link lost: no data package of output recipe "));
  EXPECT_TRUE(d.retrying);

  // Connected again: nothing to report any more.
  ASSERT_TRUE(eventually([&] { return link.connectRobot(option); }));
  EXPECT_EQ(link.diagnosis().last_error, "");
  EXPECT_FALSE(link.diagnosis().retrying);
}

// A reader that fell behind catches up to the newest package in one call;
// the packages it read but did not hand on are counted, exactly: the
// simulator counts output_int_register3 up in every package, so two
// consecutive calls see it grow by one more than the count.
TEST_F(RobotLinkTest, PackagesReadButNotHandedOnAreCounted) {
  SimProcess sim({"--rate", "500"});
  ExternIORavix link(sim.port());
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  bringUp(&link, option);
  ASSERT_TRUE(sim.command("toggle output_int_register3"));
  ExternIODataEx record;
  ASSERT_TRUE(
      eventually([&] { return link.getRobotOutputData(&record, option) && record.int_registers[3] > 0; }));
  uint64_t skipped = 0;
  int32_t previous = record.int_registers[3];
  for (int call = 0; call < 40; ++call) {
    // Every fourth call comes late, behind a burst of ten or more packages.
    if (call % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(link.getRobotOutputData(&record, option));
    EXPECT_EQ(record.int_registers[3] - previous, static_cast<int32_t>(1 + link.skippedOutputPackages()))
        << "call " << call;
    previous = record.int_registers[3];
    skipped += link.skippedOutputPackages();
  }
  EXPECT_GE(skipped, 10u);
}

// A version request that is never answered, or answered a byte at a time,
// fails the connection within the request's deadline although bytes keep
// coming; once the controller behaves, connecting works again.
TEST_F(RobotLinkTest, UnansweredVersionFailsTheConnectionAttempt) {
  const struct {
    const char* name;
    std::vector<std::string> fault;
    std::vector<std::string> heal;
  } cases[] = {
      {"muted among text messages", {"mute version 1", "chatter 200"}, {"chatter 0"}},
      {"trickled at 2 bytes a second", {"trickle 2"}, {"trickle 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim({"--rate", "200"});
    for (const std::string& command : c.fault) ASSERT_TRUE(sim.command(command)) << command;
    ExternIORavix link(sim.port());
    const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
    StdoutCapture capture;
    const Clock::time_point began = Clock::now();
    const bool connected = link.connectRobot(option);
    const Clock::duration took = Clock::now() - began;
    const std::string out = capture.take();
    EXPECT_FALSE(connected);
    EXPECT_LT(took, std::chrono::seconds(3)) << "the wait outlasted its deadline";
    EXPECT_EQ(link.connectionState(), ExternIORavix::kDisconnected);
    EXPECT_THAT(out, HasSubstr("RAVIX connect exception socket option cancel: no answer within 1000 ms"));

    for (const std::string& command : c.heal) ASSERT_TRUE(sim.command(command)) << command;
    EXPECT_TRUE(link.connectRobot(option));
  }
}

// A pause that is never answered while data packages keep streaming is a
// lost link, which is rebuilt as any other.
TEST_F(RobotLinkTest, UnansweredPauseIsALostLink) {
  SimProcess sim({"--rate", "200"});
  ExternIORavix link(sim.port());
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  bringUp(&link, option);
  ASSERT_TRUE(sim.command("mute pause 1"));
  StdoutCapture capture;
  const bool paused = link.stopRobot();
  const std::string out = capture.take();
  EXPECT_FALSE(paused);
  EXPECT_EQ(link.connectionState(), ExternIORavix::kDisconnected);
  EXPECT_EQ(link.configState(), ExternIORavix::kNotConfigured);
  EXPECT_THAT(
      out, HasSubstr("[ERROR] - [\n\nRAVIX pause fail: socket option cancel: no answer within 1000 ms\n\n"));
  bringUp(&link, option);
}

struct SetUpTypeCase {
  const char* label;
  std::string declare;  // simulator command giving a variable another type text
  std::string logged;   // the ERROR entry's message
};

void PrintTo(const SetUpTypeCase& c, std::ostream* os) { *os << c.label; }

class SetUpTypeTest : public ::testing::TestWithParam<SetUpTypeCase> {};

// A set-up answered with types the robot link cannot use fails the
// configuration like a refusal: reported by isInputInUse (state 2), logged
// with the variable and both types, and nothing starts or is sent until a
// configuration succeeds.
TEST_P(SetUpTypeTest, FailsTheConfigurationAndStartsNothing) {
  const SetUpTypeCase& c = GetParam();
  SimProcess sim({"--rate", "200"});
  ExternIORavix link(sim.port());
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  ASSERT_TRUE(link.connectRobot(option));
  ASSERT_TRUE(sim.command(c.declare));

  StdoutCapture capture;
  const bool configured = link.configRobotDataExchange(option);
  const std::string out = capture.take();
  EXPECT_FALSE(configured);
  EXPECT_EQ(link.configState(), ExternIORavix::kConfigFailed);
  EXPECT_EQ(link.connectionState(), ExternIORavix::kConnected) << "the controller answered: the link stays";
  EXPECT_THAT(out, HasSubstr("[ERROR] - [\n\nRAVIX setup recipe fail: " + c.logged + "\n\n"));
  EXPECT_THAT(out, Not(HasSubstr("RAVIX config success")));

  ExternIODataEx record;
  EXPECT_FALSE(link.startRobot());
  EXPECT_FALSE(link.setRobotInputData(&record, option));
  EXPECT_FALSE(link.getRobotOutputData(&record, option));
  ASSERT_TRUE(sim.command("stats"));
  EXPECT_LT(sim.waitForPrefix("started", 0, std::chrono::milliseconds(0)), 0) << sim.transcript();
  EXPECT_GE(sim.waitForPrefix("stats outputs_sent=0 inputs_received=0 ", 0), 0) << sim.transcript();

  const std::string name =
      c.declare.substr(c.declare.find(' ') + 1, c.declare.rfind(' ') - c.declare.find(' ') - 1);
  ASSERT_TRUE(sim.command("declare " + name));
  EXPECT_TRUE(link.configRobotDataExchange(option));
  EXPECT_EQ(link.configState(), ExternIORavix::kConfigured);
  EXPECT_TRUE(link.startRobot());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SetUpTypeTest,
    ::testing::Values(
        SetUpTypeCase{"outputIntegerAsUint8", "declare output_int_register3 UINT8",
                      "variable \"output_int_register3\" needs type INT32, the controller declared UINT8"},
        SetUpTypeCase{
            "inputWordAsInt32", "declare input_bit_registers0_to_31 INT32",
            "variable \"input_bit_registers0_to_31\" needs type UINT32, the controller declared INT32"},
        SetUpTypeCase{"outputBitAsDouble", "declare output_bit_register100 DOUBLE",
                      "variable \"output_bit_register100\" needs type BOOL, the controller declared DOUBLE"},
        SetUpTypeCase{"outputSetUpRefused", "declare output_double_register0 IN_USE",
                      "ravix unknow variable type: variable \"output_double_register0\" error type: IN_USE "
                      "(output recipe at 50 Hz)"}),
    [](const ::testing::TestParamInfo<SetUpTypeCase>& info) { return std::string(info.param.label); });

// Text from the controller can neither forge a log entry nor cut one short.
TEST_F(RobotLinkTest, ControllerTextKeepsLogEntriesInTheirFormat) {
  const struct {
    const char* name;
    std::string declare;
  } cases[] = {
      {"newlines and a forged entry",
       "declare output_int_register3 "
       "U\\n\\n]\\s-\\s[init\\s-\\sline:\\s1]\\n\\n\\n[INFO]\\s-\\s[\\n\\nforged"},
      {"12,000 characters", "declare output_int_register3 XXXXXXXXXX 1200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim({"--rate", "200"});
    ExternIORavix link(sim.port());
    const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
    ASSERT_TRUE(link.connectRobot(option));
    ASSERT_TRUE(sim.command(c.declare));
    StdoutCapture capture;
    EXPECT_FALSE(link.configRobotDataExchange(option));
    const std::string out = capture.take();
    EXPECT_EQ(countEntries(out), 2) << out;  // the ranges, then the failure
    EXPECT_THAT(out, Not(HasSubstr("\n\nforged")));
    const std::size_t error_at = out.find("[ERROR] - [\n\nRAVIX setup recipe fail: ");
    ASSERT_NE(error_at, std::string::npos) << out;
    const std::string entry = out.substr(error_at);
    EXPECT_LT(entry.size(), 2048u);
    EXPECT_THAT(entry, ::testing::MatchesRegex("[^\n]*\n\nRAVIX setup recipe fail: [^\n]*\n\n\\] - "
                                               "\\[configRobotDataExchange - line: [0-9]+\\]\n\n\n"));
  }
}

TEST_F(RobotLinkTest, DataOperationsWithoutRecipesTouchNothing) {
  ExternIORavix link(unusedPort());
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  ExternIODataEx record;
  record.int_registers[3] = 9;
  EXPECT_FALSE(link.getRobotOutputData(&record, option));
  EXPECT_FALSE(link.setRobotInputData(&record, option));
  EXPECT_EQ(record.int_registers[3], 9);
  EXPECT_EQ(link.connectionState(), ExternIORavix::kDisconnected);
}

// ---------------------------------------------------------------------------
// Recovery while the exchange loop drives the robot link

struct FakeRpc {
  bool init() { return true; }
};

using Daemon = FieldbusDaemon<ExternIORavix, ExternIORunTime, FakeRpc>;

// Ranges and values a client configured and wrote before any loss.
constexpr const char* kOwner = "plc";

void configureImage(ExternIORunTime* image) {
  ASSERT_TRUE(image->setRobotConfig(makeOption(0, 10, 5, 5, 2, 2)));
  ASSERT_TRUE(image->occupyInput(kOwner, ExternIORunTime::Boolean, 3));
  ASSERT_TRUE(image->occupyInput(kOwner, ExternIORunTime::Integer, 5));
  ASSERT_TRUE(image->occupyInput(kOwner, ExternIORunTime::Double, 2));
  ASSERT_TRUE(image->setBooleanData(kOwner, 3, true));
  ASSERT_TRUE(image->setIntegerData(kOwner, 5, 42));
  ASSERT_TRUE(image->setDoubleData(kOwner, 2, -0.5));
}

// The first input package after a start carries the values written before.
void expectWrittenValues(SimProcess& sim, int input_line) {
  ASSERT_GE(input_line, 0) << sim.transcript();
  auto values = parseInputLine(sim.lineAt(input_line));
  EXPECT_EQ(values[kWord0], "8") << sim.lineAt(input_line);
  EXPECT_EQ(values["input_int_register5"], "42") << sim.lineAt(input_line);
  EXPECT_EQ(values["input_double_register2"], "-0.5") << sim.lineAt(input_line);
}

struct RecoveryCase {
  const char* label;
  std::vector<std::string> commands;  // sent to the simulator to break the link
  bool setup_refused;                 // the first set-up after the loss is refused
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.label; }

// The real exchange loop over a robot link to the simulator (200 Hz, input
// packages printed) and an image holding configureImage's values.
template <typename Case>
class LinkedLoopTest : public ::testing::TestWithParam<Case> {
 protected:
  // Starts the loop with stdout captured; returns once the simulator
  // streams.
  void startLoop() {
    configureImage(&image_);
    if (::testing::Test::HasFatalFailure()) return;
    ExternIOOption option;
    option.ip = "127.0.0.1";
    capture_.emplace();
    daemon_.emplace(&link_, &image_, &rpc_);
    ASSERT_TRUE((daemon_->init<ExternIOOption, ExternIODataEx, ExternIODataEx>(option, 80)));
    started_ = sim_.waitForPrefix("started", 0);
    ASSERT_GE(started_, 0) << sim_.transcript();
  }
  // Stops the loop (joining its thread) and returns what was logged.
  std::string stopLoop() {
    daemon_.reset();
    return capture_->take();
  }

  SimProcess sim_{{"--rate", "200", "--print-inputs"}};
  ExternIORavix link_{sim_.port()};
  ExternIORunTime image_;
  FakeRpc rpc_;
  std::optional<StdoutCapture> capture_;
  std::optional<Daemon> daemon_;
  int started_ = -1;  // the simulator's line that reported the first start
};

class RecoveryTest : public LinkedLoopTest<RecoveryCase> {};

TEST_P(RecoveryTest, ExchangeResumesWithTheValuesWrittenBefore) {
  const RecoveryCase& c = GetParam();
  startLoop();
  if (HasFatalFailure()) return;
  expectWrittenValues(sim_, sim_.waitForPrefix("input ", static_cast<std::size_t>(started_)));

  const std::size_t before_fault = sim_.lineCount();
  for (const auto& command : c.commands) ASSERT_TRUE(sim_.command(command)) << command;
  if (c.setup_refused) {
    EXPECT_TRUE(eventually([&] { return link_.configState() == ExternIORavix::kConfigFailed; }))
        << sim_.transcript();
  }

  const int restarted = sim_.waitForPrefix("started", before_fault);
  ASSERT_GE(restarted, 0) << sim_.transcript();
  // A new connection was made before the new start.
  EXPECT_GE(sim_.waitForPrefix("connected", before_fault, std::chrono::milliseconds(0)), 0)
      << sim_.transcript();
  expectWrittenValues(sim_, sim_.waitForPrefix("input ", static_cast<std::size_t>(restarted)));
  EXPECT_EQ(link_.connectionState(), ExternIORavix::kStarted);
  EXPECT_EQ(link_.configState(), ExternIORavix::kConfigured);

  const std::string log = stopLoop();
  EXPECT_THAT(log, Not(HasSubstr("Fieldbus data exchange exception"))) << "nothing escapes the robot link";
  const int loss_entries =
      countEntriesWith(log, "RAVIX receive fail") + countEntriesWith(log, "RAVIX send fail") +
      countEntriesWith(log, "RAVIX start fail") + countEntriesWith(log, "RAVIX pause fail");
  EXPECT_EQ(loss_entries, 1) << "the loss is logged once\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecoveryTest,
    ::testing::Values(RecoveryCase{"controllerClosesTheConnection", {"close"}, false},
                      RecoveryCase{"controllerStallsPastTheReadTimeout", {"stall 1500"}, false},
                      RecoveryCase{"controllerRefusesConnectionsForAWhile", {"refuse 1200"}, false},
                      RecoveryCase{"setUpRefusedOnceOnTheNewConnection", {"refuse-setup 1", "close"}, true},
                      RecoveryCase{"frameWithAShortLength", {"malformed short-length"}, false},
                      RecoveryCase{"dataPackageTooShort", {"malformed short-data"}, false},
                      RecoveryCase{"garbageBytes", {"malformed garbage"}, false}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.label); });

struct MisbehaviourCase {
  const char* label;
  std::vector<std::string> fault;     // simulator commands that start the misbehaviour
  std::vector<std::string> wait_for;  // simulator lines, in order, that show the link was dropped
  std::vector<std::string> heal;      // simulator commands that end it
  std::string logged;                 // the message that reports the loss
};

void PrintTo(const MisbehaviourCase& c, std::ostream* os) { *os << c.label; }

class MisbehaviourTest : public LinkedLoopTest<MisbehaviourCase> {};

// A controller that keeps bytes flowing without doing its part: the link is
// declared lost within the deadline, logged, and rebuilt once the controller
// behaves, with the values written before.
TEST_P(MisbehaviourTest, LinkIsDroppedLoggedAndRebuilt) {
  const MisbehaviourCase& c = GetParam();
  startLoop();
  if (HasFatalFailure()) return;

  std::size_t at = sim_.lineCount();
  for (const auto& command : c.fault) ASSERT_TRUE(sim_.command(command)) << command;
  for (const auto& line : c.wait_for) {
    const int found = sim_.waitForPrefix(line, at);
    ASSERT_GE(found, 0) << line << "\n" << sim_.transcript();
    at = static_cast<std::size_t>(found) + 1;
  }
  for (const auto& command : c.heal) ASSERT_TRUE(sim_.command(command)) << command;

  // The link may already have been rebuilt while the heal was on its way;
  // it then runs on, since the heal comes well within its deadline.
  const int restarted = sim_.waitForPrefix("started", at);
  ASSERT_GE(restarted, 0) << sim_.transcript();
  expectWrittenValues(sim_, sim_.waitForPrefix("input ", static_cast<std::size_t>(restarted)));
  EXPECT_TRUE(eventually([&] { return link_.connectionState() == ExternIORavix::kStarted; }));
  EXPECT_EQ(link_.configState(), ExternIORavix::kConfigured);

  const std::string log = stopLoop();
  EXPECT_THAT(log, HasSubstr("[ERROR] - [\n\n" + c.logged)) << log;
  EXPECT_THAT(log, Not(HasSubstr("Fieldbus data exchange exception")));
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, MisbehaviourTest,
    ::testing::Values(MisbehaviourCase{"textMessagesInsteadOfData",
                                       {"chatter 333", "data off"},
                                       {"disconnected"},
                                       {"data on", "chatter 0"},
                                       "RAVIX link lost: no data package of output recipe "},
                      MisbehaviourCase{"dataPackageTrickling",
                                       {"trickle 4"},
                                       {"disconnected"},
                                       {"trickle 0"},
                                       "RAVIX link lost: no data package of output recipe "},
                      MisbehaviourCase{"dataOfAnotherRecipe",
                                       {"recipe-id 200"},
                                       {"disconnected"},
                                       {"recipe-id 0"},
                                       "RAVIX link lost: no data package of output recipe "},
                      MisbehaviourCase{"startUnansweredAmongTextMessages",
                                       {"mute start 1", "chatter 100", "close"},
                                       {"muted start", "disconnected"},
                                       {"chatter 0"},
                                       "RAVIX start fail: socket option cancel: no answer within 1000 ms"},
                      MisbehaviourCase{
                          "setUpUnansweredAmongTextMessages",
                          {"mute setup-outputs 1", "chatter 100", "close"},
                          {"muted setup-outputs", "disconnected"},
                          {"chatter 0"},
                          "RAVIX setup recipe fail: socket option cancel: no answer within 1000 ms "
                          "(output recipe at 50 Hz)"}),
    [](const ::testing::TestParamInfo<MisbehaviourCase>& info) { return std::string(info.param.label); });

// With nothing listening, every failed attempt backs off the next one, from
// 100 ms doubling to 1 s. The first failure is logged in full, then one
// summary a minute (counted on the back-off's clock) while the cause stays.
TEST(BackoffTest, ControllerDownBacksOffEachAttemptAndLogsQuietly) {
  using namespace std::chrono_literals;
  FakeClock clock;
  const int port = unusedPort();
  ExternIORavix link(port, clock);
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);

  StdoutCapture capture;
  for (int attempt = 0; attempt < 130; ++attempt) EXPECT_FALSE(link.connectRobot(option));
  const std::string out = capture.take();
  ASSERT_GE(clock.sleeps.size(), 6u);
  EXPECT_THAT(std::vector<std::chrono::milliseconds>(clock.sleeps.begin(), clock.sleeps.begin() + 6),
              ::testing::ElementsAre(100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms));
  EXPECT_EQ(link.connectionState(), ExternIORavix::kDisconnected);
  // Attempt 64 fails 60.5 s after the first, attempt 124 at 120.5 s.
  const std::string endpoint = "controller 127.0.0.1:" + std::to_string(port);
  const std::string cause = "socket connect fail: Connection refused";
  EXPECT_THAT(
      parseLogEntries(out),
      ::testing::ElementsAre(
          LogEntry{"INFO", "RAVIX connect robot", "connectRobot"},
          LogEntry{"ERROR", "RAVIX connect exception " + cause, "connectRobot"},
          LogEntry{"ERROR", "RAVIX " + endpoint + " unreachable for 60 s: 64 attempts, last: " + cause,
                   "connectRobot"},
          LogEntry{"ERROR", "RAVIX " + endpoint + " unreachable for 120 s: 124 attempts, last: " + cause,
                   "connectRobot"}))
      << out;
}

// The first connection after failures says that the controller is back.
TEST(BackoffTest, ControllerBackIsLoggedOnce) {
  FakeClock clock;
  SimProcess sim;
  ASSERT_TRUE(sim.command("refuse 1500"));
  ExternIORavix link(sim.port(), clock);
  const ExternIOOption option = makeOption(0, 127, 0, 47, 0, 47);
  StdoutCapture capture;
  EXPECT_FALSE(link.connectRobot(option));
  EXPECT_FALSE(link.connectRobot(option));
  // Until the simulator listens again; each failure adds a second to the clock.
  int attempts = 2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!link.connectRobot(option) && std::chrono::steady_clock::now() < until) {
    ++attempts;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out = capture.take();
  ASSERT_EQ(link.connectionState(), ExternIORavix::kConnected) << out;
  const std::vector<LogEntry> entries = parseLogEntries(out);
  ASSERT_EQ(entries.size(), 4u) << out;
  EXPECT_EQ(entries[1].message, "RAVIX connect exception socket connect fail: Connection refused");
  EXPECT_EQ(entries[2], (LogEntry{"INFO", "RAVIX connect robot success", "connectRobot"}));
  EXPECT_THAT(
      entries[3].message,
      ::testing::MatchesRegex("RAVIX controller 127\\.0\\.0\\.1:[0-9]+ reachable again after [0-9]+ s: " +
                              std::to_string(attempts) + " failed attempts"));
}

// ---------------------------------------------------------------------------
// Immediate input packages: the real exchange loop, the image's change hook
// waking the robot link, and the simulator streaming at 2 Hz, so that a
// write's package long precedes the next output package.

class ImmediateInputsTest : public ::testing::Test {
 protected:
  void start(bool immediate, std::chrono::microseconds spacing) {
    configureImage(&image_);
    if (HasFatalFailure()) return;
    if (immediate) image_.setInputChangeHook([this] { link_.wakeExchange(); });
    daemon_.emplace(&link_, &image_, &rpc_);
    daemon_->setBridgeStats(&stats_);
    daemon_->setImmediateInputs(immediate, spacing);
    ExternIOOption option;
    option.ip = "127.0.0.1";
    ASSERT_TRUE((daemon_->init<ExternIOOption, ExternIODataEx, ExternIODataEx>(option, 80)));
    ASSERT_GE(sim_.waitForPrefix("started", 0), 0) << sim_.transcript();
  }

  // Waits for the next output package and its cycle's input package, and
  // returns the counters then: a write from here on is not in that package.
  BridgeStats::Snapshot afterOutputPackage() {
    const uint64_t seen = stats_.snapshot().output_packages;
    EXPECT_TRUE(eventually(
        [&] {
          const BridgeStats::Snapshot s = stats_.snapshot();
          return s.output_packages > seen &&
                 s.input_packages - s.immediate_input_packages >= s.output_packages;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1)));
    return stats_.snapshot();
  }

  // The simulator's line of the input package that carries integer register
  // 5 = `value`, or -1.
  int inputLineWith(int32_t value, std::size_t from) {
    const std::string wanted = " input_int_register5=" + std::to_string(value);
    return sim_.waitFor(
        [&wanted](const std::string& l) {
          return l.rfind("input ", 0) == 0 && (l + " ").find(wanted + " ") != std::string::npos;
        },
        from, std::chrono::seconds(5));
  }

  SimProcess sim_{{"--rate", "2", "--print-inputs"}};
  ExternIORavix link_{sim_.port()};
  ExternIORunTime image_;
  FakeRpc rpc_;
  BridgeStats stats_;
  std::optional<Daemon> daemon_;
};

TEST_F(ImmediateInputsTest, ChangingWriteIsSentBeforeTheNextOutputPackage) {
  start(true, Daemon::kImmediateInputSpacing);
  if (HasFatalFailure()) return;
  const BridgeStats::Snapshot before = afterOutputPackage();
  const std::size_t from = sim_.lineCount();
  ASSERT_TRUE(image_.setIntegerData(kOwner, 5, 43));
  ASSERT_GE(inputLineWith(43, from), 0) << sim_.transcript();
  // The daemon thread counts the package just after sending it.
  EXPECT_TRUE(eventually([&] { return stats_.snapshot().immediate_input_packages == 1; }));
  EXPECT_EQ(stats_.snapshot().output_packages, before.output_packages) << "no output package came in between";

  // Writing the value already there, and occupying, change nothing to send.
  ASSERT_TRUE(image_.setIntegerData(kOwner, 5, 43));
  ASSERT_TRUE(image_.occupyInput(kOwner, ExternIORunTime::Integer, 5));
  const BridgeStats::Snapshot later = afterOutputPackage();
  EXPECT_EQ(later.immediate_input_packages, 1u);
  // One regular input package per output package; the last may be on its way.
  const uint64_t regular = later.input_packages - later.immediate_input_packages;
  EXPECT_LE(regular, later.output_packages);
  EXPECT_GE(regular + 1, later.output_packages);
}

TEST_F(ImmediateInputsTest, WithoutTheOptionAWriteWaitsForTheNextOutputPackage) {
  start(false, Daemon::kImmediateInputSpacing);
  if (HasFatalFailure()) return;
  const BridgeStats::Snapshot before = afterOutputPackage();
  const std::size_t from = sim_.lineCount();
  ASSERT_TRUE(image_.setIntegerData(kOwner, 5, 44));
  ASSERT_GE(inputLineWith(44, from), 0) << sim_.transcript();
  const BridgeStats::Snapshot sent = stats_.snapshot();
  EXPECT_GT(sent.output_packages, before.output_packages);
  EXPECT_EQ(sent.immediate_input_packages, 0u);
}

// A flood of block writes (as Modbus makes them) adds at most one package per
// spacing, the last value arrives, and the regular rhythm goes on.
TEST_F(ImmediateInputsTest, FloodOfWritesIsBoundedByTheSpacing) {
  using namespace std::chrono_literals;
  constexpr auto kSpacing = 20ms;
  start(true, kSpacing);
  if (HasFatalFailure()) return;
  const BridgeStats::Snapshot before = afterOutputPackage();
  const auto began = Clock::now();
  int32_t value = 1000;
  int writes = 0;
  while (Clock::now() - began < 300ms) {
    ++value;
    ASSERT_EQ(image_.occupyAndSetIntegers(kOwner, 5, 1, &value), ExternIORunTime::BlockWrite::Written);
    ++writes;
  }
  ASSERT_GE(inputLineWith(value, 0), 0) << "the last value is sent\n" << sim_.transcript();
  const BridgeStats::Snapshot after = stats_.snapshot();
  const auto elapsed = Clock::now() - began;
  const uint64_t extra = after.immediate_input_packages - before.immediate_input_packages;
  const uint64_t bound = static_cast<uint64_t>(elapsed / kSpacing) + 1;
  EXPECT_LE(extra, bound) << writes << " writes";
  EXPECT_GE(extra, 2u) << "the flood was sent in more than one package";
  const uint64_t regular = after.input_packages - after.immediate_input_packages;
  EXPECT_LE(regular, after.output_packages);
  EXPECT_GE(regular + 1, after.output_packages);
}

}  // namespace

}  // namespace fieldbus
