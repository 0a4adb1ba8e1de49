#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <xmlrpc-c/base.hpp>

#include "tools/fieldbusctl/HttpClient.h"

namespace fieldbus {

namespace fieldbusctl {

// The daemon answered a call with an XML-RPC fault.
class FaultError : public std::runtime_error {
 public:
  FaultError(int code, const std::string& text)
      : std::runtime_error("fault " + std::to_string(code) + ": " + text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The answer is not what the method answers: not XML-RPC, or a value of
// another shape than agreed.
class AnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// XML-RPC calls to the daemon at host:port and path (/RPC2), one HTTP exchange
// per call within `timeout`. Calls are written and answers read by the
// project's own XML-RPC writer and reader, so doubles arrive exactly as the
// daemon sent them.
class DaemonClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{3000};

  DaemonClient(std::string host, int port, std::chrono::milliseconds timeout = kDefaultTimeout,
               std::string path = "/RPC2")
      : host_(std::move(host)), port_(port), path_(std::move(path)), timeout_(timeout) {}

  // Calls `method` and returns its answer. Throws TransportError (the daemon
  // cannot be reached), FaultError or AnswerError (an unreadable answer).
  xmlrpc_c::value call(const std::string& method, const xmlrpc_c::paramList& params = xmlrpc_c::paramList());

  // The same daemon with another time-out.
  DaemonClient withTimeout(std::chrono::milliseconds timeout) const {
    return DaemonClient(host_, port_, timeout, path_);
  }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // "host:port" ("[host]:port" for IPv6), for messages.
  std::string where() const {
    return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }

 private:
  std::string host_;
  int port_;
  std::string path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace fieldbusctl

}  // namespace fieldbus
