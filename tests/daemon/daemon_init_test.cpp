// Start-up through init(): the order of its log entries, a failing service,
// and a daemon thread that runs the exchange loop until it is stopped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "daemon/FieldbusDaemon.h"
#include "fake_components.h"
#include "support/log_entries.h"

namespace fieldbus {

namespace {

using testing::_;
using testing::Field;
using testing::Invoke;
using testing::NiceMock;
using testing::Return;
using testing::StrictMock;

ExternIOOption startOption() {
  ExternIOOption option;
  option.ip = "198.51.100.4";
  return option;
}

// Controller down at start-up: the service starts first, the failure is
// logged between the connect entries, and the daemon thread starts waiting
// for the ranges with its own copy of the option.
TEST(DaemonInitTest, RobotDownStillStartsServiceAndThread) {
  StrictMock<MockRavix> ravix;
  StrictMock<MockRunTime> runtime;
  StrictMock<MockRpc> rpc;
  const ExternIOOption option = startOption();
  EXPECT_CALL(ravix, connectRobot(Field(&ExternIOOption::ip, option.ip))).WillOnce(Return(false));
  EXPECT_CALL(rpc, init()).WillOnce(Return(true));
  std::promise<void> waited;
  EXPECT_CALL(runtime, waitConnect(_)).WillOnce(Invoke([&](ExternIOOption* shared) {
    EXPECT_NE(shared, &option);
    EXPECT_EQ(shared->ip, option.ip);
    waited.set_value();
    return false;  // ends the daemon thread
  }));

  testing::internal::CaptureStdout();
  {
    FieldbusDaemon<StrictMock<MockRavix>, StrictMock<MockRunTime>, StrictMock<MockRpc>> daemon(
        &ravix, &runtime, &rpc);
    EXPECT_TRUE((daemon.init<ExternIOOption, ExternIODataEx, ExternIODataEx>(option, 80)));
    // Destroying the daemon stops it; let the thread reach the wait first.
    EXPECT_EQ(waited.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }  // waits for the daemon thread
  const auto entries = parseLogEntries(testing::internal::GetCapturedStdout());

  EXPECT_EQ(entriesOf(entries, "init"), (std::vector<LogEntry>{
                                            {"INFO", "Fieldbus daemon RPC init", "init"},
                                            {"INFO", "Fieldbus daemon RPC init finish", "init"},
                                            {"INFO", "Fieldbus daemon connect robot", "init"},
                                            {"ERROR", "Robot connect fail", "init"},
                                            {"INFO", "Fieldbus daemon connect robot finish", "init"},
                                            {"INFO", "Fieldbus daemon create daemon loop", "init"},
                                            {"INFO", "Fieldbus daemon create daemon loop finish", "init"},
                                        }));
  // The thread's entries come after the thread was made; it may log before
  // init's last entry.
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[5], (LogEntry{"INFO", "Fieldbus daemon create daemon loop", "init"}));
  std::vector<LogEntry> thread_entries;
  for (std::size_t i = 6; i < entries.size(); ++i) {
    if (entries[i].function != "init") thread_entries.push_back(entries[i]);
  }
  EXPECT_EQ(thread_entries, (std::vector<LogEntry>{
                                {"INFO", "Fieldbus daemon fieldbus init", "fieldbusInit"},
                                {"INFO", "Fieldbus daemon fieldbus init finish", "fieldbusInit"},
                                {"INFO", "Fieldbus wait connect", "daemonLoop"},
                                {"INFO", "Fieldbus wait connection finish, but exit.", "daemonLoop"},
                            }));
}

// The service failing to start (its port taken): "RPC init fail" at ERROR,
// init false, the robot link never used (the strict mock would report a
// connection attempt) and no daemon thread (the strict register image would
// report the thread's range wait).
TEST(DaemonInitTest, ServiceFailureStopsStartUpBeforeTheRobot) {
  StrictMock<MockRavix> ravix;
  StrictMock<MockRunTime> runtime;
  StrictMock<MockRpc> rpc;
  EXPECT_CALL(rpc, init()).WillOnce(Return(false));

  testing::internal::CaptureStdout();
  {
    FieldbusDaemon<StrictMock<MockRavix>, StrictMock<MockRunTime>, StrictMock<MockRpc>> daemon(
        &ravix, &runtime, &rpc);
    EXPECT_FALSE((daemon.init<ExternIOOption, ExternIODataEx, ExternIODataEx>(startOption(), 80)));
  }
  EXPECT_EQ(parseLogEntries(testing::internal::GetCapturedStdout()),
            (std::vector<LogEntry>{
                {"INFO", "Fieldbus daemon RPC init", "init"},
                {"ERROR", "RPC init fail", "init"},
            }));
}

// The caller's other listeners are bound after the service's and before the
// robot is connected to; one that cannot be had ends start-up there.
TEST(DaemonInitTest, OtherListenersComeBeforeTheRobot) {
  {
    StrictMock<MockRavix> ravix;
    StrictMock<MockRunTime> runtime;
    StrictMock<MockRpc> rpc;
    testing::MockFunction<bool()> listening;
    testing::InSequence in_order;
    EXPECT_CALL(rpc, init()).WillOnce(Return(true));
    EXPECT_CALL(listening, Call()).WillOnce(Return(false));
    testing::internal::CaptureStdout();
    {
      FieldbusDaemon<StrictMock<MockRavix>, StrictMock<MockRunTime>, StrictMock<MockRpc>> daemon(
          &ravix, &runtime, &rpc);
      EXPECT_FALSE((daemon.init<ExternIOOption, ExternIODataEx, ExternIODataEx>(startOption(), 80,
                                                                                listening.AsStdFunction())));
    }
    EXPECT_EQ(parseLogEntries(testing::internal::GetCapturedStdout()),
              (std::vector<LogEntry>{
                  {"INFO", "Fieldbus daemon RPC init", "init"},
                  {"INFO", "Fieldbus daemon RPC init finish", "init"},
              }));
  }
  {
    StrictMock<MockRavix> ravix;
    NiceMock<MockRunTime> runtime;  // the thread's range wait answers false: it ends
    StrictMock<MockRpc> rpc;
    testing::MockFunction<bool()> listening;
    testing::InSequence in_order;
    EXPECT_CALL(rpc, init()).WillOnce(Return(true));
    EXPECT_CALL(listening, Call()).WillOnce(Return(true));
    EXPECT_CALL(ravix, connectRobot(_)).WillOnce(Return(true));
    testing::internal::CaptureStdout();
    {
      FieldbusDaemon<StrictMock<MockRavix>, NiceMock<MockRunTime>, StrictMock<MockRpc>> daemon(
          &ravix, &runtime, &rpc);
      EXPECT_TRUE((daemon.init<ExternIOOption, ExternIODataEx, ExternIODataEx>(startOption(), 80,
                                                                               listening.AsStdFunction())));
    }
    testing::internal::GetCapturedStdout();
  }
}

// The daemon thread goes from the range wait into the exchange loop with the
// configured bounds and the start-up address, configures on its first pass,
// exchanges, and ends when the daemon is stopped and destroyed.
TEST(DaemonInitTest, DaemonThreadExchangesUntilStopped) {
  NiceMock<MockRavix> ravix;
  NiceMock<MockRunTime> runtime;
  NiceMock<MockRpc> rpc;
  std::promise<void> exchanged;
  int sends = 0;  // daemon thread only
  std::atomic<int32_t> config_state{0};

  ON_CALL(ravix, connectRobot(_)).WillByDefault(Return(true));
  ON_CALL(rpc, init()).WillByDefault(Return(true));
  ON_CALL(runtime, waitConnect(_)).WillByDefault(Invoke([](ExternIOOption* option) {
    option->int_first = 1;
    option->int_last = 4;
    return true;
  }));
  ON_CALL(ravix, connectionState()).WillByDefault(Return(2));
  ON_CALL(ravix, configState()).WillByDefault(Invoke([&]() { return config_state.load(); }));
  EXPECT_CALL(ravix, configRobotDataExchange(_)).WillOnce(Invoke([&](const ExternIOOption& option) {
    EXPECT_EQ(option.ip, "198.51.100.4");
    EXPECT_EQ(option.int_first, 1);
    EXPECT_EQ(option.int_last, 4);
    config_state = 1;
    return true;
  }));
  ON_CALL(ravix, setRobotInputData(_, _))
      .WillByDefault(Invoke([&](const ExternIODataEx*, const ExternIOOption&) {
        if (++sends == 3) exchanged.set_value();
        return true;
      }));

  testing::internal::CaptureStdout();
  {
    FieldbusDaemon<NiceMock<MockRavix>, NiceMock<MockRunTime>, NiceMock<MockRpc>> daemon(&ravix, &runtime,
                                                                                         &rpc);
    ASSERT_TRUE((daemon.init<ExternIOOption, ExternIODataEx, ExternIODataEx>(startOption(), 80)));
    ASSERT_EQ(exchanged.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }  // stops the loop and waits for the thread
  testing::internal::GetCapturedStdout();
}

}  // namespace

}  // namespace fieldbus
