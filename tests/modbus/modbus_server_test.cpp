#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "image/ExternIORunTime.h"
#include "modbus/ModbusServer.h"
#include "net/WriteGate.h"
#include "service/service_fixture.h"
#include "stats/ModbusStats.h"
#include "support/options.h"
#include "support/polling.h"

namespace fieldbus {

namespace {

using service_test::RawConnection;

std::string frame(uint16_t transaction, const std::string& pdu) {
  std::string f = {static_cast<char>(transaction >> 8),
                   static_cast<char>(transaction & 0xff),
                   0,
                   0,
                   0,
                   static_cast<char>(pdu.size() + 1),
                   1};
  return f + pdu;
}
const std::string kReadHolding0{"\x03\x00\x00\x00\x02", 5};

// True when the server closes `c` without sending anything, well within
// `limit_ms` (readAll also answers empty after `limit_ms` of silence).
bool closedQuietly(RawConnection& c, int limit_ms = 3000) {
  const auto begin = std::chrono::steady_clock::now();
  const std::string got = c.readAll(limit_ms);
  return got.empty() && std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(limit_ms - 200);
}

// The server on a free loopback port and an io_context of its own thread.
class ServerTest : public ::testing::Test {
 protected:
  void start(std::size_t max_connections = 8, WriteGate* gate = nullptr) {
    ASSERT_TRUE(image_.setRobotConfig(test_support::makeOption(0, 127, 0, 47, 0, 47)));
    server_ = std::make_unique<modbus::Server>(io_, image_, stats_, "0.0.0.0", 0, modbus::StatusSource{},
                                               max_connections);
    port_ = server_->boundPort();
    ASSERT_NE(port_, 0);
    if (gate != nullptr) server_->setWriteGate(gate);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  ExternIORunTime image_;
  ModbusStats stats_;
  std::unique_ptr<modbus::Server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  RawConnection c(port_);
  ASSERT_TRUE(c.connected());
  // Three requests in one send, the last one split across two.
  const std::string all =
      frame(1, kReadHolding0) + frame(2, std::string(1, '\x07')) + frame(3, kReadHolding0);
  ASSERT_TRUE(c.send(all.substr(0, all.size() - 3)));
  std::string got;
  for (int i = 0; i < 50 && got.size() < 13 + 9; ++i) got += c.readOnce(100);
  ASSERT_TRUE(c.send(all.substr(all.size() - 3)));
  for (int i = 0; i < 50 && got.size() < 13 + 9 + 13; ++i) got += c.readOnce(100);
  const std::string expected = frame(1, std::string("\x03\x04\x00\x00\x00\x00", 6)) +
                               frame(2, std::string("\x87\x01", 2)) +
                               frame(3, std::string("\x03\x04\x00\x00\x00\x00", 6));
  EXPECT_EQ(got, expected);
}

TEST_F(ServerTest, MalformedFramesAndLateRequestsCloseTheConnection) {
  start();
  RawConnection bad_protocol(port_);
  ASSERT_TRUE(bad_protocol.send(std::string("\x00\x01\x00\x01\x00\x06\x01", 7) + kReadHolding0));
  EXPECT_TRUE(closedQuietly(bad_protocol));
  RawConnection too_long(port_);
  ASSERT_TRUE(too_long.send(std::string("\x00\x01\x00\x00\x00\xff\x01", 7)));
  EXPECT_TRUE(closedQuietly(too_long));

  // Half a request, then silence: closed about 2 s after its first byte,
  // however the rest is paced.
  RawConnection slow(port_);
  const std::string request = frame(9, kReadHolding0);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send(request.substr(0, 4)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(slow.send(request.substr(4, 4)));
  EXPECT_TRUE(closedQuietly(slow, 5000));
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));

  // An idle connection that sent nothing is not held to a deadline.
  RawConnection idle(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  ASSERT_TRUE(idle.send(request));
  EXPECT_EQ(idle.readOnce(2000).size(), 13u);

  const ModbusStats::Snapshot s = stats_.snapshot();
  EXPECT_EQ(s.connections_malformed, 2u);
  EXPECT_EQ(s.connections_timed_out, 1u);
}

// Requests before a malformed frame in the same read were applied, so their
// answers are written before the connection closes (issue 22).
TEST_F(ServerTest, AnswersBeforeAMalformedFrameAreWrittenBeforeTheClose) {
  start();
  const std::string write42 = frame(1, std::string("\x10\x00\x00\x00\x02\x04\x00\x00\x00\x2a", 10));
  const std::string header_length_0("\x00\x03\x00\x00\x00\x00\x01", 7);
  RawConnection c(port_);
  ASSERT_TRUE(c.send(write42 + frame(2, kReadHolding0) + header_length_0));
  const std::string expected =
      frame(1, std::string("\x10\x00\x00\x00\x02", 5)) + frame(2, std::string("\x03\x04\x00\x00\x00\x2a", 6));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(c.readAll(3000), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500))
      << "closed, not timed out";
  ExternIODataEx inputs;
  image_.copyInputImage(&inputs);
  EXPECT_EQ(inputs.int_registers[0], 42) << "the write was applied";

  // More bytes after the malformed frame, a bad protocol id this time, and
  // still more while the answers go out: the answers arrive, then the end,
  // not a reset.
  RawConnection more(port_);
  const std::string bad_protocol("\x00\x04\x00\x07\x00\x06\x01", 7);
  ASSERT_TRUE(more.send(frame(3, kReadHolding0) + bad_protocol + std::string(600, '\x01')));
  ASSERT_TRUE(more.send(std::string(4000, '\x02')));
  EXPECT_EQ(more.readAll(3000), frame(3, std::string("\x03\x04\x00\x00\x00\x2a", 6)));

  const ModbusStats::Snapshot s = stats_.snapshot();
  EXPECT_EQ(s.requests, 3u);
  EXPECT_EQ(s.connections_malformed, 2u);
  EXPECT_EQ(s.connections_timed_out, 0u);
  // The server lets go of both once the clients close.
}

TEST_F(ServerTest, TheLongestIdleConnectionMakesRoom) {
  start(2);
  const std::string request = frame(1, kReadHolding0);
  RawConnection first(port_), second(port_);
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(test_support::eventually([&] { return stats_.snapshot().connections_accepted == 2; }));
  // `first` was active last, so `second` gives way to `third`.
  ASSERT_TRUE(first.send(request));
  ASSERT_EQ(first.readOnce(2000).size(), 13u);
  RawConnection third(port_);
  EXPECT_TRUE(closedQuietly(second)) << "evicted";
  ASSERT_TRUE(third.send(request));
  EXPECT_EQ(third.readOnce(2000).size(), 13u);
  ASSERT_TRUE(first.send(request));
  EXPECT_EQ(first.readOnce(2000).size(), 13u);
  EXPECT_EQ(stats_.snapshot().connections_evicted, 1u);
}

// Only 127.0.0.5 (the PLC) may write.
WriteGate plcWrites() {
  net::Network plc;
  EXPECT_EQ("", net::parseNetwork("127.0.0.5", &plc));
  net::AddressList writers;
  writers.add(plc);
  return WriteGate(writers);
}

// A PLC (a writer) reading every round and an HMI (not a writer) holding one
// idle connection, while a non-writer keeps opening connections: only the
// flood's own connections give way. With every slot held by writers, a
// non-writer is refused.
TEST_F(ServerTest, OnlyTheFloodingNonWriterGivesWay) {
  WriteGate gate = plcWrites();
  start(4, &gate);
  const std::string request = frame(1, kReadHolding0);
  RawConnection plc(port_, "127.0.0.5"), hmi(port_, "127.0.0.6");
  ASSERT_TRUE(plc.connected() && hmi.connected());
  ASSERT_TRUE(test_support::eventually([&] { return stats_.snapshot().connections_accepted == 2; }));
  std::deque<std::unique_ptr<RawConnection>> flood;
  for (uint64_t i = 1; i <= 30; ++i) {
    flood.push_back(std::make_unique<RawConnection>(port_, "127.0.0.9"));
    ASSERT_TRUE(flood.back()->connected());
    ASSERT_TRUE(test_support::eventually([&] { return stats_.snapshot().connections_accepted == 2 + i; }));
    ASSERT_TRUE(plc.send(request));
    ASSERT_EQ(13u, plc.readOnce(2000).size()) << "round " << i;
  }
  ASSERT_TRUE(hmi.send(request));
  EXPECT_EQ(13u, hmi.readOnce(2000).size());
  EXPECT_EQ(28u, stats_.snapshot().connections_evicted);

  // The PLC's next connections push out the flood's last, then the HMI (a
  // writer takes a non-writer's place); then a non-writer finds only writers
  // and is refused.
  RawConnection plc2(port_, "127.0.0.5"), plc3(port_, "127.0.0.5");
  ASSERT_TRUE(test_support::eventually([&] { return stats_.snapshot().connections_evicted == 30; }));
  EXPECT_TRUE(closedQuietly(*flood.back()));
  ASSERT_TRUE(hmi.send(request));
  EXPECT_EQ(13u, hmi.readOnce(2000).size());
  RawConnection plc4(port_, "127.0.0.5");
  EXPECT_TRUE(closedQuietly(hmi));
  RawConnection refused(port_, "127.0.0.10");
  EXPECT_TRUE(closedQuietly(refused));
  for (RawConnection* c : {&plc, &plc2, &plc3, &plc4}) {
    ASSERT_TRUE(c->send(request));
    EXPECT_EQ(13u, c->readOnce(2000).size());
  }
  EXPECT_EQ(31u, stats_.snapshot().connections_evicted);
}

// The server's end of the connection from local port `client_port` to
// `server_port` in /proc/net/tcp: bytes in its send and receive queues;
// false when it is not there (closed).
bool serverQueues(unsigned short server_port, unsigned short client_port, unsigned long* send_queue,
                  unsigned long* receive_queue) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned local_port = 0, remote_port = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %*x %lx:%lx", &local_port, &remote_port, &tx,
                    &rx) == 4 &&
        local_port == server_port && remote_port == client_port) {
      *send_queue = tx;
      *receive_queue = rx;
      return true;
    }
  }
  return false;
}

// A client that pipelines reads and never takes the answers: the server
// stops reading from it, holds a few kilobytes of answers for it in the
// system's send queue, not megabytes, and closes it at the deadline.
TEST_F(ServerTest, AClientThatDoesNotReadIsNotReadFurtherAndClosedAtTheDeadline) {
  start();
  RawConnection reader(port_);  // reads as it should, meanwhile
  RawConnection hog(port_, nullptr, /*receive_buffer=*/4096);
  ASSERT_TRUE(hog.connected() && reader.connected());
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(0, getsockname(hog.fd(), reinterpret_cast<sockaddr*>(&local), &length));
  const unsigned short hog_port = ntohs(local.sin_port);
  // Reads of 96 registers (the 48 integers): 12 bytes asked, 201 answered.
  const std::string read96 = frame(7, std::string("\x03\x00\x00\x00\x60", 5));
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += read96;
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(1000)) {
    const ssize_t n = ::send(hog.fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without back-pressure the server would read on and answer megabytes.
  EXPECT_LT(stats_.snapshot().requests, 1000u) << "requests taken from a client that reads nothing";
  unsigned long send_queue = 0, receive_queue = 0;
  ASSERT_TRUE(serverQueues(port_, hog_port, &send_queue, &receive_queue));
  EXPECT_LE(send_queue, 64u * 1024) << "answers held in the system for a client that does not read";
  EXPECT_LE(receive_queue, 64u * 1024) << "requests held in the system for a client that does not read";

  // Others are served meanwhile; the hog is closed at the answer deadline.
  ASSERT_TRUE(reader.send(frame(1, kReadHolding0)));
  EXPECT_EQ(13u, reader.readOnce(2000).size());
  EXPECT_TRUE(test_support::eventually([&] { return stats_.snapshot().connections_timed_out == 1; },
                                       std::chrono::seconds(8)));
  EXPECT_TRUE(test_support::eventually(
      [&] { return !serverQueues(port_, hog_port, &send_queue, &receive_queue); }, std::chrono::seconds(8)))
      << "the server's end is gone";
}

// CPU time of the whole process so far.
std::chrono::microseconds cpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// With no descriptor left, accepting fails at once: the server waits before
// it tries again instead of spinning, and serves the waiting client once
// descriptors are free.
TEST_F(ServerTest, NoDescriptorLeftIsWaitedOutWithoutSpinning) {
  start();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  RawConnection probe(port_);  // the highest descriptor in use, roughly
  ASSERT_TRUE(probe.connected());
  ASSERT_TRUE(test_support::eventually([&] { return stats_.snapshot().connections_accepted == 1; }));
  const int spare = dup(0);
  ASSERT_GE(spare, 0);
  close(spare);
  // Room for the client's socket only: the server's accept then fails.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(spare + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  RawConnection waiting(port_);
  const bool connected = waiting.connected();
  const auto cpu_before = cpuTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto cpu_used = cpuTime() - cpu_before;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  // Waiting costs well under a millisecond; a spinning accept loop takes what
  // CPU it gets (over 100 ms of these 500 even on a crowded machine).
  EXPECT_LT(cpu_used, std::chrono::milliseconds(50)) << "the accept loop spun";
  ASSERT_TRUE(waiting.send(frame(1, kReadHolding0)));
  EXPECT_EQ(waiting.readOnce(3000).size(), 13u);
}

}  // namespace

}  // namespace fieldbus
