#pragma once

// A controller stand-in for client tests: a TCP server on 127.0.0.1 (port
// chosen by the system) that runs a script on its own thread: accept a
// connection, expect exact bytes, send bytes, pause, wait for the test, expect
// the client to close. Every wait is bounded, so a client that misbehaves
// makes the script fail instead of hanging the test. After the script the
// connection stays open until finish().

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Ravix/RavixFrame.h"

namespace fieldbus {

namespace ravix_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One protocol frame: 16-bit big-endian length including the 3 header bytes,
// the type, the payload.
inline Bytes frame(uint8_t type, const Bytes& payload = {}) { return VANTIR::makeFrame(type, payload); }

inline std::string hex(const Bytes& bytes) {
  std::string out;
  char piece[4];
  for (uint8_t b : bytes) {
    std::snprintf(piece, sizeof(piece), "%02X ", b);
    out += piece;
  }
  return out;
}

class ScriptedPeer {
 public:
  struct Step {
    enum Kind { ACCEPT, EXPECT, SEND, SLEEP, WAIT_GATE, EXPECT_CLOSED } kind;
    Bytes bytes;
    int ms = 0;
  };
  static Step accept() { return {Step::ACCEPT, {}, 0}; }
  static Step expect(Bytes bytes) { return {Step::EXPECT, std::move(bytes), 0}; }
  static Step send(Bytes bytes) { return {Step::SEND, std::move(bytes), 0}; }
  static Step sleepMs(int ms) { return {Step::SLEEP, {}, ms}; }
  // Waits until the test calls openGate().
  static Step waitGate() { return {Step::WAIT_GATE, {}, 0}; }
  static Step expectClosed() { return {Step::EXPECT_CLOSED, {}, 0}; }

  // Listens on 127.0.0.1 at a free port, with room for `backlog` pending
  // connections.
  explicit ScriptedPeer(int backlog = 4) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        ::listen(listen_fd_, backlog) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      throw std::runtime_error("scripted peer cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }

  ~ScriptedPeer() {
    finish();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  int listenFd() const { return listen_fd_; }

  void run(std::vector<Step> script) {
    thread_ = std::thread([this, script = std::move(script)] { runScript(script); });
  }

  void openGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    cv_.notify_all();
  }

  // Ends the script's hold, closes the connection and returns the faults the
  // script met (empty when it ran as written).
  std::vector<std::string> finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return errors_;
  }

 private:
  static constexpr int kWaitMs = 5000;

  void runScript(const std::vector<Step>& script) {
    for (const Step& step : script) {
      if (!runStep(step)) break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs * 4), [this] { return finished_; });
    closeConnection();
  }

  bool runStep(const Step& step) {
    switch (step.kind) {
      case Step::ACCEPT: {
        closeConnection();
        if (!waitReadable(listen_fd_)) return fail("no connection came");
        conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
        if (conn_fd_ < 0) return fail("accept failed");
        const int on = 1;
        ::setsockopt(conn_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return true;
      }
      case Step::EXPECT: {
        Bytes got;
        while (got.size() < step.bytes.size()) {
          uint8_t buffer[4096];
          if (!waitReadable(conn_fd_)) break;
          const ssize_t n =
              ::recv(conn_fd_, buffer, std::min(sizeof(buffer), step.bytes.size() - got.size()), 0);
          if (n <= 0) break;
          got.insert(got.end(), buffer, buffer + n);
        }
        if (got != step.bytes) return fail("expected " + hex(step.bytes) + "got " + hex(got));
        return true;
      }
      case Step::SEND: {
        const ssize_t n = ::send(conn_fd_, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(step.bytes.size())) return fail("send failed");
        return true;
      }
      case Step::SLEEP:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        return true;
      case Step::WAIT_GATE: {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                          [this] { return gate_open_ || finished_; }) ||
            !gate_open_) {
          return fail("gate never opened");
        }
        gate_open_ = false;
        return true;
      }
      case Step::EXPECT_CLOSED: {
        uint8_t buffer[256];
        if (!waitReadable(conn_fd_)) return fail("connection not closed");
        const ssize_t n = ::recv(conn_fd_, buffer, sizeof(buffer), 0);
        if (n != 0) return fail("expected the connection to close, got " + std::to_string(n) + " bytes");
        return true;
      }
    }
    return fail("unknown step");
  }

  bool waitReadable(int fd) {
    if (fd < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, kWaitMs) == 1;
  }

  bool fail(const std::string& what) {
    errors_.push_back(what);
    return false;
  }

  void closeConnection() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  int conn_fd_ = -1;                 // used by the script thread only
  std::vector<std::string> errors_;  // written by the script thread, read after join
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = false;  // guarded by mutex_
  bool finished_ = false;   // guarded by mutex_
};

}  // namespace ravix_test

}  // namespace fieldbus
