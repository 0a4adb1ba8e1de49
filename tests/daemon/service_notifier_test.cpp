// Readiness and watchdog notifications: the ping period and its throttle, the
// real notification socket as the service manager sets it up, and the daemon
// thread reporting progress only while it is not stuck in a component.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/FieldbusDaemon.h"
#include "daemon/ServiceNotifier.h"
#include "fake_components.h"

namespace fieldbus {

namespace {

using namespace std::chrono_literals;
using testing::_;
using testing::Invoke;
using testing::NiceMock;
using testing::Return;

TEST(ServiceNotifierTest, PingsAtMostOncePerPeriod) {
  std::vector<std::string> sent;
  ServiceNotifier notifier(std::chrono::microseconds(2000000), [&](const std::string& text) {
    sent.push_back(text);
    return true;
  });
  EXPECT_EQ(notifier.pingPeriod(), std::chrono::milliseconds(500));

  const auto t0 = ServiceNotifier::Clock::now();
  // Time offsets in ms and whether a ping goes out then.
  const std::vector<std::pair<int, bool>> steps = {{0, true},    {1, false},   {499, false}, {500, true},
                                                   {999, false}, {1000, true}, {5000, true}, {5001, false}};
  for (const auto& [ms, pings] : steps) {
    const std::size_t before = sent.size();
    notifier.alive(t0 + std::chrono::milliseconds(ms));
    EXPECT_EQ(sent.size() - before, pings ? 1u : 0u) << "at " << ms << " ms";
  }
  for (const std::string& text : sent) EXPECT_EQ(text, "WATCHDOG=1");

  EXPECT_TRUE(notifier.ready());
  EXPECT_EQ(sent.back(), "READY=1");
}

TEST(ServiceNotifierTest, NoWatchdogMeansNoPings) {
  int sends = 0;
  ServiceNotifier notifier(std::chrono::microseconds(0), [&](const std::string&) { return ++sends > 0; });
  EXPECT_EQ(notifier.pingPeriod().count(), 0);
  for (int i = 0; i < 3; ++i) notifier.alive(ServiceNotifier::Clock::now() + std::chrono::hours(i));
  EXPECT_EQ(sends, 0);
}

// The service manager's side: a datagram socket named by NOTIFY_SOCKET, and
// WATCHDOG_USEC/WATCHDOG_PID in the environment.
class NotifySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "/tmp/fieldbus-notify-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // The next datagram, or "" after 5 s.
  std::string receive() {
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(NotifySocketTest, ReadyAndWatchdogReachTheSocket) {
  ::setenv("WATCHDOG_USEC", "400000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  ServiceNotifier notifier;
  EXPECT_EQ(notifier.pingPeriod(), std::chrono::milliseconds(100));
  EXPECT_TRUE(notifier.ready());
  EXPECT_EQ(receive(), "READY=1");
  notifier.alive();
  EXPECT_EQ(receive(), "WATCHDOG=1");
}

TEST_F(NotifySocketTest, WatchdogForAnotherProcessIsIgnored) {
  ::setenv("WATCHDOG_USEC", "400000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
  ServiceNotifier notifier;
  EXPECT_EQ(notifier.pingPeriod().count(), 0);
}

TEST(ServiceNotifierTest, OutsideAServiceNothingIsSentAndNothingFails) {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ServiceNotifier notifier;
  EXPECT_EQ(notifier.pingPeriod().count(), 0);
  EXPECT_TRUE(notifier.ready());
}

// A register image whose range wait polls until the test configures it.
class PollingRunTime {
 public:
  bool waitConnect(ExternIOOption* option) { return waitConnect(option, nullptr); }
  bool waitConnect(ExternIOOption*, const std::function<void()>& on_poll) {
    while (!configured_.load()) {
      if (on_poll) on_poll();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void setFieldbusInputData(const ExternIODataEx*) {}
  void getFieldbusOutputData(ExternIODataEx*) {}

  std::atomic<bool> configured_{false};
};

// Progress is reported while the thread waits for the ranges and while it
// exchanges, and not at all while it is stuck inside a robot link operation.
TEST(DaemonProgressTest, ReportedWhileWaitingAndExchangingButNotWhileHung) {
  NiceMock<MockRavix> ravix;
  PollingRunTime runtime;
  NiceMock<MockRpc> rpc;
  ON_CALL(ravix, connectRobot(_)).WillByDefault(Return(true));
  ON_CALL(rpc, init()).WillByDefault(Return(true));
  ON_CALL(ravix, connectionState()).WillByDefault(Return(2));
  ON_CALL(ravix, configState()).WillByDefault(Return(1));
  ON_CALL(ravix, configRobotDataExchange(_)).WillByDefault(Return(true));

  std::mutex mutex;
  std::condition_variable changed;
  bool hang = false;  // guarded by mutex: the next receive blocks
  bool hung = false;  // guarded by mutex: the daemon thread is blocked in it
  int exchanges = 0;  // guarded by mutex
  std::atomic<int> progress{0};
  ON_CALL(ravix, getRobotOutputData(_, _)).WillByDefault(Invoke([&](ExternIODataEx*, const ExternIOOption&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++exchanges;
    if (hang) {
      hung = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !hang; });
      hung = false;
    }
    changed.notify_all();
    return true;
  }));

  testing::internal::CaptureStdout();
  {
    FieldbusDaemon<NiceMock<MockRavix>, PollingRunTime, NiceMock<MockRpc>> daemon(&ravix, &runtime, &rpc);
    daemon.setProgressHook([&] { ++progress; });
    ASSERT_TRUE((daemon.init<ExternIOOption, ExternIODataEx, ExternIODataEx>(ExternIOOption(), 0)));

    // Waiting for the ranges.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (progress.load() < 5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(progress.load(), 5);

    // Exchanging: one report per cycle.
    runtime.configured_ = true;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return exchanges >= 5; }));
      hang = true;
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return hung; }));
    }
    // Stuck inside the receive: the count stands still however long it lasts.
    const int at_hang = progress.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(progress.load(), at_hang);

    {
      std::lock_guard<std::mutex> lock(mutex);
      hang = false;
    }
    changed.notify_all();
    while (progress.load() == at_hang && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(progress.load(), at_hang);
    daemon.stop();
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace

}  // namespace fieldbus
