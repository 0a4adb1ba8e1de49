// The daemon thread's loops, run directly on the test thread against
// GoogleMock components: the order of one exchange cycle, the path through a
// cycle for each robot link state, the reconfigure decision, and recovery from
// exceptions thrown by components.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/FieldbusDaemon.h"
#include "fake_components.h"
#include "stats/BridgeStats.h"
#include "stats/TraceRing.h"
#include "support/log_entries.h"

namespace fieldbus {

namespace {

using testing::_;
using testing::InSequence;
using testing::Invoke;
using testing::NiceMock;
using testing::Ref;
using testing::Return;
using testing::StrictMock;

using StrictDaemon = FieldbusDaemon<StrictMock<MockRavix>, StrictMock<MockRunTime>, StrictMock<MockRpc>>;
using NiceDaemon = FieldbusDaemon<NiceMock<MockRavix>, NiceMock<MockRunTime>, NiceMock<MockRpc>>;

ExternIOOption testOption() {
  ExternIOOption option;
  option.ip = "192.0.2.7";
  option.bit_first = 0;
  option.bit_last = 15;
  option.int_first = 2;
  option.int_last = 7;
  option.double_first = 0;
  option.double_last = 3;
  return option;
}

bool allZero(const ExternIODataEx& record) {
  const ExternIODataEx zero{};
  return record.bit_registers == zero.bit_registers && record.int_registers == zero.int_registers &&
         record.double_registers == zero.double_registers;
}

// ---------------------------------------------------------------------------
// Exact calls of a cycle (strict mocks)

class StrictLoopTest : public testing::Test {
 protected:
  void runLoop(bool reconfigure, uint64_t pause_us = 0) {
    daemon_.dataExchangeLoop<ExternIOOption, ExternIODataEx, ExternIODataEx>(reconfigure, option_, pause_us);
  }

  StrictMock<MockRavix> ravix_;
  StrictMock<MockRunTime> runtime_;
  StrictMock<MockRpc> rpc_;
  StrictDaemon daemon_{&ravix_, &runtime_, &rpc_};
  const ExternIOOption option_ = testOption();
};

// Two synchronised cycles: the first gets fresh robot outputs, the second does
// not and so skips the image update but still sends the image's inputs. The
// records are zero-filled at first and the same two records serve every cycle.
// The trace keeps the first cycle's package, outputs and inputs, and nothing
// of the second.
TEST_F(StrictLoopTest, SynchronisedCyclesCallInFixedOrder) {
  TraceRing trace(4);
  daemon_.setTraceRing(&trace);
  ExternIODataEx* out_record = nullptr;
  ExternIODataEx* in_record = nullptr;
  {
    InSequence order;
    // cycle 1
    EXPECT_CALL(ravix_, connectionState()).WillOnce(Return(2));
    EXPECT_CALL(ravix_, configState()).WillOnce(Return(1));
    EXPECT_CALL(ravix_, connectionState()).Times(2).WillRepeatedly(Return(2));
    EXPECT_CALL(ravix_, getRobotOutputData(_, Ref(option_)))
        .WillOnce(Invoke([&](ExternIODataEx* record, const ExternIOOption&) {
          EXPECT_TRUE(allZero(*record));
          out_record = record;
          record->int_registers[3] = 42;
          return true;
        }));
    EXPECT_CALL(runtime_, setFieldbusInputData(_)).WillOnce(Invoke([&](const ExternIODataEx* record) {
      EXPECT_EQ(record, out_record);
    }));
    EXPECT_CALL(runtime_, getFieldbusOutputData(_)).WillOnce(Invoke([&](ExternIODataEx* record) {
      EXPECT_TRUE(allZero(*record));
      EXPECT_NE(record, out_record);
      in_record = record;
      record->double_registers[1] = 1.5;
    }));
    EXPECT_CALL(ravix_, setRobotInputData(_, Ref(option_)))
        .WillOnce(Invoke([&](const ExternIODataEx* record, const ExternIOOption&) {
          EXPECT_EQ(record, in_record);
          return true;
        }));
    // cycle 2: no fresh outputs
    EXPECT_CALL(ravix_, connectionState()).WillOnce(Return(2));
    EXPECT_CALL(ravix_, configState()).WillOnce(Return(1));
    EXPECT_CALL(ravix_, connectionState()).Times(2).WillRepeatedly(Return(2));
    EXPECT_CALL(ravix_, getRobotOutputData(_, Ref(option_)))
        .WillOnce(Invoke([&](ExternIODataEx* record, const ExternIOOption&) {
          EXPECT_EQ(record, out_record);
          EXPECT_EQ(record->int_registers[3], 42);  // kept from the last cycle
          return false;
        }));
    EXPECT_CALL(runtime_, getFieldbusOutputData(_)).WillOnce(Invoke([&](ExternIODataEx* record) {
      EXPECT_EQ(record, in_record);
      EXPECT_EQ(record->double_registers[1], 1.5);
    }));
    EXPECT_CALL(ravix_, setRobotInputData(_, Ref(option_)))
        .WillOnce(Invoke([&](const ExternIODataEx* record, const ExternIOOption&) {
          EXPECT_EQ(record, in_record);
          daemon_.stop();
          return true;
        }));
  }
  runLoop(false);
  const TraceRing::Slice kept =
      trace.read(0, {*TraceRing::parseRegister("out.int.3"), *TraceRing::parseRegister("in.double.1")}, 10);
  ASSERT_EQ(std::vector<uint64_t>{1}, kept.seq);
  EXPECT_EQ(42, kept.columns[0].ints[0]);
  EXPECT_EQ(1.5, kept.columns[1].doubles[0]);
}

// Not connected: every cycle is one state query and one connection attempt,
// to the option's address (with the real 80 us pause in between).
TEST_F(StrictLoopTest, NotConnectedMakesOneConnectionAttemptPerCycle) {
  int attempts = 0;
  EXPECT_CALL(ravix_, connectionState()).Times(3).WillRepeatedly(Return(0));
  EXPECT_CALL(ravix_, connectRobot(Ref(option_))).Times(3).WillRepeatedly(Invoke([&](const ExternIOOption&) {
    if (++attempts == 3) daemon_.stop();
    return false;
  }));
  runLoop(true, 80);
}

TEST_F(StrictLoopTest, ClearRunningFlagOnEntryCallsNothing) {
  daemon_.stop();
  runLoop(true);
}

// ---------------------------------------------------------------------------
// Paths through cycles, on a small robot link model

// A robot link model driven by scripted results. It records every action the
// loop takes (state queries are not recorded) and ends the loop after a given
// number of input sends.
class ScriptedLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    ON_CALL(ravix_, connectionState()).WillByDefault(Invoke([this]() {
      // A loop that never reaches a send must still end.
      if (trace_.size() > 200) daemon_.stop();
      return connection_;
    }));
    ON_CALL(ravix_, configState()).WillByDefault(Invoke([this]() { return config_; }));
    ON_CALL(ravix_, connectRobot(_)).WillByDefault(Invoke([this](const ExternIOOption&) {
      const bool ok = next(connect_results_);
      trace_.push_back(ok ? "connect ok" : "connect fail");
      if (ok) connection_ = 1;
      return ok;
    }));
    ON_CALL(ravix_, stopRobot()).WillByDefault(Invoke([this]() {
      trace_.push_back("stop");
      connection_ = 3;
      return true;
    }));
    ON_CALL(ravix_, configRobotDataExchange(_)).WillByDefault(Invoke([this](const ExternIOOption&) {
      const bool ok = next(config_results_);
      trace_.push_back(ok ? "config ok" : "config fail");
      if (ok) config_ = 1;
      return ok;
    }));
    ON_CALL(ravix_, startRobot()).WillByDefault(Invoke([this]() {
      const bool ok = next(start_results_);
      trace_.push_back(ok ? "start ok" : "start fail");
      if (ok) connection_ = 2;
      return ok;
    }));
    ON_CALL(ravix_, getRobotOutputData(_, _))
        .WillByDefault(Invoke([this](ExternIODataEx*, const ExternIOOption&) {
          trace_.push_back("out");
          if (on_out_) on_out_();
          return true;
        }));
    ON_CALL(runtime_, setFieldbusInputData(_)).WillByDefault(Invoke([this](const ExternIODataEx*) {
      trace_.push_back("image<-out");
    }));
    ON_CALL(runtime_, getFieldbusOutputData(_)).WillByDefault(Invoke([this](ExternIODataEx*) {
      trace_.push_back("image->in");
    }));
    ON_CALL(ravix_, setRobotInputData(_, _))
        .WillByDefault(Invoke([this](const ExternIODataEx*, const ExternIOOption&) {
          trace_.push_back("in");
          ++sends_;
          if (after_send_) after_send_(sends_);
          if (sends_ == stop_after_sends_) daemon_.stop();
          return true;
        }));
  }

  void runLoop(bool reconfigure) {
    daemon_.dataExchangeLoop<ExternIOOption, ExternIODataEx, ExternIODataEx>(reconfigure, option_, 0);
  }

  static bool next(std::deque<bool>& results) {
    if (results.empty()) return true;
    const bool result = results.front();
    results.pop_front();
    return result;
  }

  // The actions of one full exchange.
  static std::vector<std::string> exchange() { return {"out", "image<-out", "image->in", "in"}; }

  static std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  NiceMock<MockRavix> ravix_;
  NiceMock<MockRunTime> runtime_;
  NiceMock<MockRpc> rpc_;
  NiceDaemon daemon_{&ravix_, &runtime_, &rpc_};
  const ExternIOOption option_ = testOption();

  int32_t connection_ = 2;
  int32_t config_ = 1;
  std::deque<bool> connect_results_, config_results_, start_results_;
  std::vector<std::string> trace_;
  int sends_ = 0;
  int stop_after_sends_ = 1;
  std::function<void(int)> after_send_;
  std::function<void()> on_out_;  // runs inside each getRobotOutputData
};

// Reconfigure flag set while synchronising: stop, configure and start, then
// exchange in the same cycle. A failed configuration keeps the flag (the
// configuration state still says configured, so only the flag makes the next
// cycle try again); a successful one clears it for good, and later
// configurations happen only because the configuration state is not 1.
TEST_F(ScriptedLoopTest, ReconfigureFlagLifecycleWhileSynchronising) {
  config_results_ = {false, true, true};
  stop_after_sends_ = 5;
  after_send_ = [this](int sends) {
    if (sends == 3) config_ = 2;  // the robot link reports its recipes unconfigured
  };
  runLoop(true);
  EXPECT_EQ(trace_, concat({{"stop", "config fail", "start ok"},
                            exchange(),  // flag kept
                            {"stop", "config ok", "start ok"},
                            exchange(),  // flag cleared
                            exchange(),  // nothing to do
                            {"stop", "config ok", "start ok"},
                            exchange(),  // state 2 -> configure
                            exchange()}));
}

// From not connected to synchronising: connection attempts until one works,
// then configuration (no stop: not synchronising) and start; a failed start
// ends the cycle before the exchange.
TEST_F(ScriptedLoopTest, ComesUpFromNotConnected) {
  connection_ = 0;
  config_ = 0;
  connect_results_ = {false, true};
  config_results_ = {false, true};
  start_results_ = {false, true};
  stop_after_sends_ = 2;
  runLoop(true);
  EXPECT_EQ(trace_, concat({{"connect fail"},
                            {"connect ok"},
                            {"config fail", "start fail"},
                            {"config ok", "start ok"},
                            exchange(),
                            exchange()}));
}

// The counters behind the status method and the metrics follow the robot
// link's results and states: packages only when reported received or sent,
// and a link lost by a failed send and rebuilt counts once each.
TEST_F(ScriptedLoopTest, CountsPackagesLossesAndReconnectionsForTheStatus) {
  BridgeStats stats;
  daemon_.setBridgeStats(&stats);
  connection_ = 0;
  config_ = 0;
  connect_results_ = {false, true, true};
  std::deque<bool> out_results = {true, false, true, true};
  std::deque<bool> in_results = {true, false, true, true};
  ON_CALL(ravix_, getRobotOutputData(_, _)).WillByDefault(Invoke([&](ExternIODataEx*, const ExternIOOption&) {
    trace_.push_back("out");
    return next(out_results);
  }));
  ON_CALL(ravix_, setRobotInputData(_, _))
      .WillByDefault(Invoke([&](const ExternIODataEx*, const ExternIOOption&) {
        trace_.push_back("in");
        ++sends_;
        if (sends_ == 2) connection_ = config_ = 0;  // the failed send lost the link
        if (sends_ == 4) daemon_.stop();
        return next(in_results);
      }));
  runLoop(false);
  EXPECT_EQ(trace_, concat({{"connect fail"},
                            {"connect ok"},
                            {"config ok", "start ok"},
                            exchange(),
                            {"out", "image->in", "in"},  // no fresh outputs; the send fails
                            {"connect ok"},
                            {"config ok", "start ok"},
                            exchange(),
                            exchange()}));
  const BridgeStats::Snapshot counted = stats.snapshot();
  EXPECT_EQ(3u, counted.output_packages);
  EXPECT_EQ(3u, counted.input_packages);
  EXPECT_EQ(1u, counted.link_losses);
  EXPECT_EQ(1u, counted.reconnections);
  EXPECT_LE(0, counted.ms_since_last_output);
  // A cycle's time is measured when an output package arrived and the input
  // package went out: not in the cycle whose send failed.
  EXPECT_EQ(3u, stats.cycleHistogram().count);
}

// Connected but paused with recipes configured and the flag clear: start only.
TEST_F(ScriptedLoopTest, PausedLinkIsStartedWithoutConfiguring) {
  connection_ = 3;
  runLoop(false);
  EXPECT_EQ(trace_, concat({{"start ok"}, exchange()}));
}

// An exception escaping a component is logged at ERROR by the loop, and the
// loop goes on with the next cycle.
struct ThrowCase {
  std::string name;
  std::function<void()> thrower;
  std::string message;
};

class LoopExceptionTest : public ScriptedLoopTest, public testing::WithParamInterface<ThrowCase> {};

TEST_P(LoopExceptionTest, IsLoggedAndLoopGoesOn) {
  bool thrown = false;
  on_out_ = [&] {
    if (!thrown) {
      thrown = true;
      GetParam().thrower();
    }
  };
  testing::internal::CaptureStdout();
  runLoop(false);
  const auto entries = parseLogEntries(testing::internal::GetCapturedStdout());
  EXPECT_EQ(entries, (std::vector<LogEntry>{{"ERROR", GetParam().message, "dataExchangeLoop"}}));
  EXPECT_EQ(trace_, concat({{"out"}, exchange()}));
}

INSTANTIATE_TEST_SUITE_P(
    Throwers, LoopExceptionTest,
    testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("socket closed"); },
                              "Fieldbus data exchange exception socket closed"},
                    ThrowCase{"OtherException", [] { throw 7; }, "Fieldbus data exchange unknown exception"}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// daemonLoop: waiting for the ranges and the reconfigure decision

class DaemonLoopTest : public ScriptedLoopTest {
 protected:
  void runDaemonLoop() { daemon_.daemonLoop<ExternIOOption, ExternIODataEx, ExternIODataEx>(shared_, 0); }

  std::shared_ptr<ExternIOOption> shared_ = std::make_shared<ExternIOOption>(testOption());
};

// The first exchange cycle configures the recipes exactly when the decision
// says so: the robot link never configured, or the option differs from the one
// the loop last used in its address or any bound. The model reports the
// recipes configured to the cycle itself, so only the flag makes it configure.
TEST_F(DaemonLoopTest, ReconfigureDecision) {
  struct Case {
    std::string name;
    int32_t config_state;
    std::function<void(ExternIOOption&)> change;  // what the range wait writes
    bool reconfigure;
  };
  std::vector<Case> cases = {
      {"never configured, same option", 0, [](ExternIOOption&) {}, true},
      {"never configured, new ranges", 0, [](ExternIOOption& o) { o.int_last = 9; }, true},
      {"configured, same option", 1, [](ExternIOOption&) {}, false},
      {"configured, failed since, same option", 2, [](ExternIOOption&) {}, false},
      {"configured, address changed", 1, [](ExternIOOption& o) { o.ip = "192.0.2.8"; }, true},
  };
  int32_t ExternIOOption::*bounds[] = {&ExternIOOption::bit_first,    &ExternIOOption::bit_last,
                                       &ExternIOOption::int_first,    &ExternIOOption::int_last,
                                       &ExternIOOption::double_first, &ExternIOOption::double_last};
  for (auto bound : bounds) {
    cases.push_back(
        {"configured, one bound changed", 1, [bound](ExternIOOption& o) { o.*bound += 1; }, true});
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + " (case " + std::to_string(i) + ")");
    NiceMock<MockRavix> ravix;
    NiceMock<MockRunTime> runtime;
    NiceDaemon daemon(&ravix, &runtime, &rpc_);
    auto shared = std::make_shared<ExternIOOption>(testOption());
    ExternIOOption expected = testOption();
    c.change(expected);

    EXPECT_CALL(runtime, waitConnect(shared.get())).WillOnce(Invoke([&](ExternIOOption* option) {
      c.change(*option);
      return true;
    }));
    // The decision reads the state once; the cycle then sees the recipes configured.
    EXPECT_CALL(ravix, configState()).WillOnce(Return(c.config_state)).WillRepeatedly(Return(1));
    ON_CALL(ravix, connectionState()).WillByDefault(Return(2));
    EXPECT_CALL(ravix, stopRobot()).Times(c.reconfigure ? 1 : 0);
    EXPECT_CALL(ravix, configRobotDataExchange(_))
        .Times(c.reconfigure ? 1 : 0)
        .WillRepeatedly(Invoke([&](const ExternIOOption& option) {
          EXPECT_FALSE(NiceDaemon::optionsDiffer(option, expected));
          return true;
        }));
    ON_CALL(ravix, setRobotInputData(_, _))
        .WillByDefault(Invoke([&](const ExternIODataEx*, const ExternIOOption&) {
          daemon.stop();
          return true;
        }));
    testing::internal::CaptureStdout();
    daemon.daemonLoop<ExternIOOption, ExternIODataEx, ExternIODataEx>(shared, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(NiceDaemon::optionsDiffer(*shared, expected));
  }
}

// The range wait throwing is logged and the wait is tried again; a wait that
// answers false ends the daemon loop without touching the robot link.
TEST_F(DaemonLoopTest, WaitFailuresAndExit) {
  StrictMock<MockRavix> ravix;
  StrictMock<MockRunTime> runtime;
  StrictDaemon daemon(&ravix, &runtime, nullptr);
  EXPECT_CALL(runtime, waitConnect(shared_.get()))
      .WillOnce(Invoke([](ExternIOOption*) -> bool { throw std::runtime_error("poll failed"); }))
      .WillOnce(Return(false));
  testing::internal::CaptureStdout();
  daemon.daemonLoop<ExternIOOption, ExternIODataEx, ExternIODataEx>(shared_, 0);
  const auto entries = parseLogEntries(testing::internal::GetCapturedStdout());
  EXPECT_EQ(entries, (std::vector<LogEntry>{
                         {"INFO", "Fieldbus daemon fieldbus init", "fieldbusInit"},
                         {"INFO", "Fieldbus daemon fieldbus init finish", "fieldbusInit"},
                         {"INFO", "Fieldbus wait connect", "daemonLoop"},
                         {"ERROR", "Fieldbus wait connect exception poll failed", "daemonLoop"},
                         {"INFO", "Fieldbus wait connect", "daemonLoop"},
                         {"INFO", "Fieldbus wait connection finish, but exit.", "daemonLoop"},
                     }));
}

// One normal pass logs its steps and ends when the exchange loop returns.
TEST_F(DaemonLoopTest, NormalPassLogsItsSteps) {
  ON_CALL(runtime_, waitConnect(_)).WillByDefault(Return(true));
  testing::internal::CaptureStdout();
  runDaemonLoop();
  const auto entries = parseLogEntries(testing::internal::GetCapturedStdout());
  EXPECT_EQ(entries, (std::vector<LogEntry>{
                         {"INFO", "Fieldbus daemon fieldbus init", "fieldbusInit"},
                         {"INFO", "Fieldbus daemon fieldbus init finish", "fieldbusInit"},
                         {"INFO", "Fieldbus wait connect", "daemonLoop"},
                         {"INFO", "Fieldbus connect", "daemonLoop"},
                     }));
  EXPECT_EQ(trace_, exchange());
}

}  // namespace

}  // namespace fieldbus
