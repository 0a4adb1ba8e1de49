#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modbus/RequestHandler.h"
#include "net/AddressList.h"

namespace fieldbus {

class ExternIORunTime;
class ModbusStats;
class WriteGate;

namespace modbus {

// Modbus TCP server on an Asio loop that someone else runs, over the register
// image. Each connection reads requests into its own frame reader, answers
// every complete one in order and writes the answers back; a request must
// arrive whole within kRequestDeadline of its first byte and an answer must be
// taken within the same time, or the connection is closed. A malformed frame
// ends the connection too, but the answers to the requests before it are
// written first. At most `max_connections` are open; when they are, one gives
// way to a new one as ConnectionSlots decides (a writer's never to a
// non-writer's, the peer holding the most first, its longest idle), and a
// non-writer finds them all held by writers refused. The io_context may be
// run by several threads: each connection keeps to its own strand.
//
// A client that sends requests and does not read the answers holds little:
// nothing more is read from a connection while its answers wait to be sent,
// the answers made at once stop at kMaxUnsentBytes (the rest of the requests
// read wait in the frame reader), the system's buffers of each connection are
// kSendBufferBytes and kReceiveBufferBytes (SO_SNDBUF, SO_RCVBUF), and an
// answer not taken within kRequestDeadline closes the connection.
//
// `Clock` (with Asio's `WaitTraits`) measures the deadlines: the daemon's is
// std::chrono::steady_clock (`Server`); the fuzz target uses a clock it moves
// itself. The definitions are in ModbusServerImpl.h; ModbusServer.cpp
// instantiates `Server`.
template <class Clock = std::chrono::steady_clock, class WaitTraits = boost::asio::wait_traits<Clock>>
class BasicServer {
 public:
  static constexpr std::chrono::seconds kRequestDeadline{2};
  static constexpr std::size_t kDefaultMaxConnections = 2000;
  static constexpr uint16_t kDefaultPort = 502;
  // Answers made before they are sent, at most (one answer may pass it).
  static constexpr std::size_t kMaxUnsentBytes = 2048;
  // The system's buffers of each connection; it counts its own bookkeeping
  // in them as well (doubling what is asked).
  static constexpr int kSendBufferBytes = 4 * 1024;
  static constexpr int kReceiveBufferBytes = 4 * 1024;
  // A connected stream of any protocol (TCP, a local socket pair).
  using Stream = boost::asio::generic::stream_protocol::socket;

  // Binds `address`:`port` (0 picks a free port) and listens at once; throws
  // boost::system::system_error when it cannot. Accepts nothing before start().
  // The image and the counters must outlive the connections, which may run on
  // `io` after the server is gone until they close.
  BasicServer(boost::asio::io_context& io, ExternIORunTime& image, ModbusStats& stats,
              const std::string& address, uint16_t port, StatusSource status = {},
              std::size_t max_connections = kDefaultMaxConnections);
  ~BasicServer();
  BasicServer(const BasicServer&) = delete;
  BasicServer& operator=(const BasicServer&) = delete;

  // Who may write (RequestHandler::writes()); not owned, and must outlive
  // the connections. Writes from any other address are answered
  // ILLEGAL_FUNCTION and reported to the gate. Without one every client may
  // write. Before start().
  void setWriteGate(WriteGate* gate);
  // Told of each connection closed to make room and each refused for want of
  // a slot, one line naming the addresses (the caller throttles and logs
  // it); called under the server's mutex, so it must not call the server.
  // Before start().
  using Warn = std::function<void(const std::string& message)>;
  void setSlotWarn(Warn warn);
  void start();
  // Serves `stream`, already connected, as if the listener had accepted it:
  // it takes a slot (another connection giving way when full), is counted as
  // accepted and runs on a strand of its own. Closed at once after stop(),
  // or when it finds every slot held by writers.
  void adopt(Stream stream);
  // As above, as if the connection came from `peer` (in IPv6 form) whatever
  // its stream says: for tests and the fuzz target on local socket pairs.
  void adopt(Stream stream, const net::Address& peer);
  // Stops accepting and closes every connection; any thread.
  void stop();
  uint16_t boundPort() const { return port_; }

 private:
  struct Shared;
  class Connection;
  void adoptFrom(Stream stream, const net::Address* peer);
  std::shared_ptr<Shared> shared_;
  uint16_t port_ = 0;
};

using Server = BasicServer<>;
extern template class BasicServer<>;

// Splits "ADDRESS[:PORT]" ("[ADDRESS]:PORT" for IPv6 addresses) into its parts;
// the port is kDefaultPort when omitted. False for an empty address, a port
// that is not a number in 1..65535, or stray brackets.
bool parseEndpoint(const std::string& text, std::string* address, uint16_t* port);

}  // namespace modbus

}  // namespace fieldbus
