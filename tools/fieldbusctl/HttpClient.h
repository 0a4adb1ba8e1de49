#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace fieldbus {

namespace fieldbusctl {

// The daemon could not be reached or did not answer over HTTP: no connection,
// no whole answer before the deadline, or an answer that is not an HTTP
// response with status 200.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends one HTTP/1.1 POST of `body` (text/xml) to http://host:port/path and
// returns the body of the answer. One deadline covers the whole exchange:
// resolving an address given as text is left to the system resolver first,
// then connecting, sending and reading the whole answer must finish within
// `timeout`. The answer is read with the caps of capAnswer (HttpAnswer.h).
// Throws TransportError. Any thread.
std::string httpPost(const std::string& host, int port, const std::string& path, const std::string& body,
                     std::chrono::milliseconds timeout);

}  // namespace fieldbusctl

}  // namespace fieldbus
