#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "enip/Adapter.h"

namespace fieldbus {

class ExternIORunTime;
class WriteGate;
class EnipStats;

namespace enip {

// The EtherNet/IP adapter on an Asio loop that someone else runs: TCP and UDP
// on the encapsulation port (44818) and class 1 I/O on UDP (2222). Every
// socket and timer keeps to one strand, so the adapter needs no lock. A TCP
// message must arrive whole within kMessageDeadline of its first byte and an
// answer be taken within the same time, or the connection closes, as it does
// for a message longer than kMaxEncapData. At most `max_sessions` TCP
// connections are open; a new one takes the place of the one idle longest of
// the address holding the most, never a writer's for a non-writer's (who is
// then closed at once). T->O packets go out from one timer per connection at
// its RPI, whatever the clients do, and stop when it ends. O->T datagrams are
// read in batches, and all that wait are read before a connection is timed
// out.
class Server {
 public:
  static constexpr std::chrono::seconds kMessageDeadline{2};
  static constexpr std::size_t kDefaultMaxSessions = 64;
  static constexpr uint16_t kDefaultPort = 44818;

  // Binds TCP and UDP `address`:`port` and UDP `address`:`io_port` (0 picks a
  // free port each) at once; throws boost::system::system_error when it
  // cannot. Serves nothing before start(). The image and the counters must
  // outlive the server and its handlers on `io`.
  Server(boost::asio::io_context& io, ExternIORunTime& image, EnipStats& stats, const std::string& address,
         uint16_t port, uint16_t io_port, Identity identity, StatusSource status = {},
         std::size_t max_sessions = kDefaultMaxSessions);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();
  // Stops serving and closes every socket; open connections are dropped
  // without releasing (the process is ending). Any thread.
  void stop();
  uint16_t tcpPort() const { return tcp_port_; }
  uint16_t udpPort() const { return udp_port_; }
  uint16_t ioPort() const { return io_port_; }
  // Who may change the register image (WriteGate.h); a client that may not
  // is refused an exclusive-owner Forward_Open and a Set_Attribute_Single
  // with general status 0x0F, and the gate counts and reports it; its
  // sessions and connections give way to writers'. Without a gate every
  // client may. Before start().
  void setWriteGate(WriteGate* gate);
  // Where the adapter's warnings go (refusals, evictions, timeouts; each
  // names the address); whoever logs them limits their rate. Before start().
  void setWarn(Warn warn);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  uint16_t tcp_port_ = 0;
  uint16_t udp_port_ = 0;
  uint16_t io_port_ = 0;
};

// The serial number reported for this machine: a hash of /etc/machine-id,
// or of the host name when that cannot be read.
uint32_t machineSerial();

}  // namespace enip

}  // namespace fieldbus
