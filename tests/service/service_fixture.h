#pragma once

// The XML-RPC service on a free loopback port, served by a thread of its own,
// with a client for calls and raw connections for what no XML-RPC client sends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/client.hpp>
#include <xmlrpc-c/client_transport.hpp>

#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "service/ExternIORpc.h"
#include "stats/BridgeStats.h"
#include "stats/ModbusStats.h"
#include "stats/TraceRing.h"

namespace fieldbus {

namespace service_test {

// A plain TCP connection to the service, from `source` (another loopback
// address, standing in for another host) when given. `receive_buffer`, when
// not 0, is the client's SO_RCVBUF, set before it connects.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port, const char* source = nullptr, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (fd_ >= 0 && source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // What arrives within `timeout_ms` in one read; empty on time-out or close.
  std::string readOnce(int timeout_ms) {
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::string();
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // Reads until the server closes or `quiet_ms` pass without data.
  std::string readAll(int quiet_ms = 5000) {
    std::string text;
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) == 1) {
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  // Closes with a reset, as a crashed peer's socket does.
  void abort() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string methodCall(const std::string& name) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + name +
         "</methodName><params></params></methodCall>";
}

inline std::string httpPost(const std::string& path, const std::string& body, bool keep_alive = false) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + (keep_alive ? "" : "\r\nConnection: close") + "\r\n\r\n" + body;
}

// The service with a register image, a trace ring and a robot link that never
// connects.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc_ = std::make_unique<ExternIORpc>(&image_, &link_, 0);
    rpc_->setTraceRing(&trace_);
    rpc_->setBridgeStats(&bridge_stats_);
    if (modbus_stats_ != nullptr) rpc_->setModbusStats(modbus_stats_);
    ASSERT_TRUE(rpc_->init());
    port_ = rpc_->boundPort();
    ASSERT_NE(0, port_);
    server_ = std::thread([this] { run_result_ = rpc_->run(); });
  }
  void TearDown() override {
    if (!server_.joinable()) return;
    rpc_->stop();
    server_.join();
    EXPECT_EQ(0, run_result_);
  }

  // Calls `method`; a fault or a transport failure fails the test and answers
  // an empty struct.
  xmlrpc_c::value call(const std::string& method, const xmlrpc_c::paramList& params = xmlrpc_c::paramList()) {
    xmlrpc_c::clientXmlTransport_curl transport(xmlrpc_c::clientXmlTransport_curl::constrOpt().timeout(5000));
    xmlrpc_c::client_xml client(&transport);
    xmlrpc_c::carriageParm_curl0 carriage("http://127.0.0.1:" + std::to_string(port_) + "/RPC2");
    xmlrpc_c::rpcPtr rpc(method, params);
    rpc->call(&client, &carriage);
    if (!rpc->isSuccessful()) {
      ADD_FAILURE() << method << ": fault " << rpc->getFault().getDescription();
      return xmlrpc_c::value_struct(std::map<std::string, xmlrpc_c::value>());
    }
    return rpc->getResult();
  }

  // Sends `request` on a new connection and reads until the server closes it.
  std::string exchange(const std::string& request) {
    RawConnection connection(port_);
    EXPECT_TRUE(connection.connected());
    EXPECT_TRUE(connection.send(request));
    return connection.readAll();
  }

  ExternIORunTime image_;
  ExternIORavix link_{1};  // never connected
  TraceRing trace_{1000};  // the test thread is its writer
  BridgeStats bridge_stats_;
  std::unique_ptr<ExternIORpc> rpc_;
  unsigned short port_ = 0;
  std::thread server_;
  int run_result_ = -1;
  // Set by a fixture before SetUp() for a service with the Modbus server on.
  const ModbusStats* modbus_stats_ = nullptr;
};

}  // namespace service_test

}  // namespace fieldbus
