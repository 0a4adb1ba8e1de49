#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "modbus/RequestHandler.h"

class ExternIORunTime;
class ModbusStats;
class WriteGate;

namespace modbus {

class Connection;

// Modbus TCP server on an Asio loop that someone else runs, over the register
// image. Each connection reads requests into its own frame reader, answers
// every complete one in order and writes the answers back; a request must
// arrive whole within kRequestDeadline of its first byte and an answer must be
// taken within the same time, or the connection is closed, as it is for a
// malformed frame. At most `max_connections` are open; a new one takes the
// place of the one idle the longest. The io_context may be run by several
// threads: each connection keeps to its own strand.
class Server {
 public:
  static constexpr std::chrono::seconds kRequestDeadline{2};
  static constexpr std::size_t kDefaultMaxConnections = 2000;
  static constexpr uint16_t kDefaultPort = 502;

  // Binds `address`:`port` (0 picks a free port) and listens at once; throws
  // boost::system::system_error when it cannot. Accepts nothing before start().
  // The image and the counters must outlive the connections, which may run on
  // `io` after the server is gone until they close.
  Server(boost::asio::io_context& io, ExternIORunTime& image, ModbusStats& stats, const std::string& address,
         uint16_t port, StatusSource status = {}, std::size_t max_connections = kDefaultMaxConnections);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Who may write (RequestHandler::writes()); not owned, and must outlive
  // the connections. Writes from any other address are answered
  // ILLEGAL_FUNCTION and reported to the gate. Without one every client may
  // write. Before start().
  void setWriteGate(WriteGate* gate);
  void start();
  // Stops accepting and closes every connection; any thread.
  void stop();
  uint16_t boundPort() const { return port_; }

 private:
  friend class Connection;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  uint16_t port_ = 0;
};

// Splits "ADDRESS[:PORT]" ("[ADDRESS]:PORT" for IPv6 addresses) into its parts;
// the port is kDefaultPort when omitted. False for an empty address, a port
// that is not a number in 1..65535, or stray brackets.
bool parseEndpoint(const std::string& text, std::string* address, uint16_t* port);

}  // namespace modbus
