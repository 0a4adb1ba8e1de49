#pragma once
// The definitions of modbus::BasicServer. ModbusServer.cpp instantiates the
// daemon's Server; a program that needs another clock (the fuzz target)
// includes this header and instantiates its own.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modbus/ModbusCodec.h"
#include "modbus/ModbusServer.h"
#include "net/ConnectionSlots.h"
#include "net/WriteGate.h"
#include "stats/ModbusStats.h"

namespace fieldbus {

namespace modbus {

namespace server_detail {
// The pause before the next accept after one failed.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The peer's address of an IP stream, in IPv6 form; false for another kind
// of stream (a local socket pair) or when it cannot be read.
template <class Stream>
bool peerAddress(const Stream& stream, net::Address* address) {
  boost::system::error_code ec;
  const auto endpoint = stream.remote_endpoint(ec);
  if (ec) return false;
  const sockaddr* raw = endpoint.data();
  if (raw->sa_family == AF_INET && endpoint.size() >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
    *address = net::fromIpv4(reinterpret_cast<const uint8_t*>(&v4->sin_addr));
    return true;
  }
  if (raw->sa_family == AF_INET6 && endpoint.size() >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
    std::memcpy(address->data(), &v6->sin6_addr, address->size());
    return true;
  }
  return false;
}
}  // namespace server_detail

// Everything the acceptor and the connections share; kept alive by both.
template <class Clock, class WaitTraits>
struct BasicServer<Clock, WaitTraits>::Shared {
  using tcp = boost::asio::ip::tcp;

  Shared(boost::asio::io_context& io, ExternIORunTime& image, ModbusStats& stats, StatusSource status,
         std::size_t max_connections)
      : io(io),
        acceptor(boost::asio::make_strand(io)),
        retry_timer(acceptor.get_executor()),
        handler(image, stats, std::move(status)),
        stats(stats),
        slots(max_connections) {
    slots.setNotify([this](const ConnectionSlots::Event& event) { logSlotEvent(event); });
  }

  // Tells `warn` of a connection closed to make room, or refused for want
  // of one. Under the mutex.
  void logSlotEvent(const ConnectionSlots::Event& event) {
    if (!warn) return;
    const std::string limit = std::to_string(slots.limit());
    if (event.refused) {
      warn("Modbus connection from " + net::addressText(event.newcomer) + " refused: all " + limit +
           " slots are held by writers");
    } else {
      warn("Modbus connection from " + net::addressText(event.evicted) + " closed to make room (" + limit +
           " slots) for one from " + net::addressText(event.newcomer));
    }
  }

  void accept(const std::shared_ptr<Shared>& self);
  // Opens a connection for `stream`, closing the longest-idle one if full.
  // From `peer` when given, else from the stream's own address.
  void admit(const std::shared_ptr<Shared>& self, Stream stream, const net::Address* peer = nullptr);
  void touch(ConnectionSlots::Slot slot) {
    std::lock_guard<std::mutex> lock(mutex);
    slots.touch(slot);
  }
  void forget(uint64_t id, ConnectionSlots::Slot slot) {
    std::lock_guard<std::mutex> lock(mutex);
    slots.release(slot);
    connections.erase(id);
  }

  boost::asio::io_context& io;
  tcp::acceptor acceptor;                                            // on its own strand
  boost::asio::basic_waitable_timer<Clock, WaitTraits> retry_timer;  // on the acceptor's strand
  RequestHandler handler;
  ModbusStats& stats;
  WriteGate* gate = nullptr;  // set before the first connection
  Warn warn;                  // set before the first connection

  std::mutex mutex;
  // The same slots as the HTTP server's, one share. The connections run on
  // strands of a loop that may have several threads, so the slots are used
  // under the mutex.
  ConnectionSlots slots;                                                // guarded by mutex
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections;  // guarded by mutex
  uint64_t next_id = 1;                                                 // guarded by mutex
  bool stopped = false;                                                 // guarded by mutex
};

// One client: read, answer every whole request in order, write, repeat. All
// of its handlers run on the socket's strand.
template <class Clock, class WaitTraits>
class BasicServer<Clock, WaitTraits>::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Shared> shared, Stream socket, uint64_t id, const net::Address* peer)
      : shared_(std::move(shared)), socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id) {
    // A peer whose address cannot be read matches no allow-list.
    bool known = true;
    if (peer != nullptr) {
      peer_ = *peer;
    } else {
      known = server_detail::peerAddress(socket_, &peer_);
    }
    may_write_ = shared_->gate == nullptr || (known && shared_->gate->mayWrite(peer_));
    // Small system buffers: a client that does not read its answers holds
    // kilobytes, not the megabytes they would grow to.
    boost::system::error_code ignored;  // a missing option only costs memory
    socket_.set_option(boost::asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
  }

  const net::Address& peer() const { return peer_; }
  bool mayWrite() const { return may_write_; }
  // Closes a connection that was never started (refused a slot).
  void refuse() {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Set once, under the shared mutex, before start().
  void setSlot(ConnectionSlots::Slot slot) { slot_ = slot; }

  void start() {
    boost::asio::post(socket_.get_executor(), [self = this->shared_from_this()] { self->read(); });
  }
  // From any thread.
  void closeSoon() {
    boost::asio::post(socket_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  void read() {
    if (closed_) return;
    std::size_t room = 0;
    uint8_t* at = reader_.prepare(&room);
    socket_.async_read_some(boost::asio::buffer(at, room),
                            [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                              std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    // Any failure, the peer's close included, ends the connection.
    if (ec || closed_) return close();
    if (reader_.buffered() == 0 && n > 0) armDeadline();  // the first byte of a request
    reader_.commit(n);
    shared_->touch(slot_);
    answer();
  }

  // Answers the whole requests buffered, up to kMaxUnsentBytes of answers,
  // and writes them; reads on when none is left.
  void answer() {
    out_.clear();
    Frame frame;
    while (out_.size() < kMaxUnsentBytes) {
      const FrameReader::Status status = reader_.next(frame);
      if (status == FrameReader::Status::NEED_MORE) break;
      if (status != FrameReader::Status::FRAME) {
        // The stream cannot be followed past a malformed header; the requests
        // before it were applied, so their answers still go out.
        shared_->stats.connectionMalformed();
        return finish();
      }
      if (shared_->handler.answer(frame, out_, may_write_) && shared_->gate != nullptr) {
        shared_->gate->refused(peer_, WriteGate::Protocol::kModbus, WriteGate::Reason::kNotAWriter,
                               "function " + std::to_string(frame.pdu()[0]));
      }
    }
    if (out_.empty()) return read();
    // A request that is still incomplete gets its own deadline from now; the
    // answers must be taken within one too.
    armDeadline();
    boost::asio::async_write(socket_, boost::asio::buffer(out_),
                             [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                               std::size_t) { self->onWritten(ec); });
  }

  void onWritten(const boost::system::error_code& ec) {
    if (ec || closed_) return close();
    shared_->touch(slot_);
    if (reader_.buffered() == 0) disarmDeadline();
    answer();  // requests read already come before more are read
  }

  // Ends a connection that cannot go on: writes the answers made so far,
  // shuts the sending side (the peer reads them, then the end), and reads
  // and drops whatever the peer still sends until it closes, within one
  // deadline from now. Closing at once with unread bytes received would reset
  // the connection, and a reset can discard answers not yet delivered.
  void finish() {
    finishing_ = true;
    reader_.clear();
    armDeadline();
    if (out_.empty()) return shutDownAndDrain();
    boost::asio::async_write(
        socket_, boost::asio::buffer(out_),
        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec || self->closed_) return self->close();
          self->shutDownAndDrain();
        });
  }
  void shutDownAndDrain() {
    boost::system::error_code ignored;  // a peer already gone is found by the next read
    socket_.shutdown(Stream::shutdown_send, ignored);
    drain();
  }
  void drain() {
    if (closed_) return;
    reader_.clear();
    std::size_t room = 0;
    uint8_t* at = reader_.prepare(&room);
    socket_.async_read_some(
        boost::asio::buffer(at, room),
        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec || self->closed_) return self->close();
          self->drain();
        });
  }

  void armDeadline() {
    timer_.expires_after(kRequestDeadline);
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      // A cancelled wait, or one that fired just before the deadline moved.
      if (ec == boost::asio::error::operation_aborted || self->closed_) return;
      if (self->timer_.expiry() > Clock::now()) return;
      // A connection being finished was counted as malformed already.
      if (!self->finishing_) self->shared_->stats.connectionTimedOut();
      self->close();
    });
  }
  void disarmDeadline() { timer_.expires_at(Clock::time_point::max()); }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;  // the peer may be gone already; closing is all that is left
    socket_.shutdown(Stream::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    shared_->forget(id_, slot_);
  }

  std::shared_ptr<Shared> shared_;
  Stream socket_;
  boost::asio::basic_waitable_timer<Clock, WaitTraits> timer_;
  const uint64_t id_;
  ConnectionSlots::Slot slot_;
  FrameReader reader_;
  std::vector<uint8_t> out_;
  net::Address peer_{};
  bool may_write_ = true;   // fixed at construction
  bool finishing_ = false;  // answers the last writes, then closes
  bool closed_ = false;
};

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::Shared::accept(const std::shared_ptr<Shared>& self) {
  acceptor.async_accept(boost::asio::make_strand(io),
                        [self](const boost::system::error_code& ec, tcp::socket socket) {
                          if (ec == boost::asio::error::operation_aborted || !self->acceptor.is_open())
                            return;
                          if (!ec) {
                            boost::system::error_code ignored;  // a missing option only costs latency
                            socket.set_option(tcp::no_delay(true), ignored);
                            self->admit(self, Stream(std::move(socket)));
                            return self->accept(self);
                          }
                          // A failed accept (descriptors exhausted, a peer gone before it was
                          // accepted) leaves the listener as it was. The next one waits a moment:
                          // with no descriptor left it would fail at once, again and again.
                          self->retry_timer.expires_after(server_detail::kAcceptRetryPause);
                          self->retry_timer.async_wait([self](const boost::system::error_code& wait_ec) {
                            if (!wait_ec && self->acceptor.is_open()) self->accept(self);
                          });
                        });
}

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::Shared::admit(const std::shared_ptr<Shared>& self, Stream stream,
                                                   const net::Address* peer) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    const uint64_t id = next_id++;
    connection = std::make_shared<Connection>(self, std::move(stream), id, peer);
    // Run under the mutex when this connection gives way to a new one:
    // posting the close to its strand is all it does; the connection
    // releases the slot when it closes there.
    std::weak_ptr<Connection> weak = connection;
    ConnectionSlots::Slot slot;
    if (!slots.take(
            0, {connection->peer(), connection->mayWrite()},
            [this, weak] {
              stats.connectionEvicted();
              if (const auto evicted = weak.lock()) evicted->closeSoon();
            },
            &slot)) {
      connection->refuse();  // every slot is held by writers
      return;
    }
    connection->setSlot(slot);
    connections[id] = connection;
  }
  stats.connectionAccepted();
  connection->start();
}

template <class Clock, class WaitTraits>
BasicServer<Clock, WaitTraits>::BasicServer(boost::asio::io_context& io, ExternIORunTime& image,
                                            ModbusStats& stats, const std::string& address, uint16_t port,
                                            StatusSource status, std::size_t max_connections)
    : shared_(std::make_shared<Shared>(io, image, stats, std::move(status), max_connections)) {
  using tcp = boost::asio::ip::tcp;
  const tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
  shared_->acceptor.open(endpoint.protocol());
  shared_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  shared_->acceptor.bind(endpoint);
  // Accepted connections inherit the small buffers before their handshake
  // (the window offered then fits the receive buffer).
  boost::system::error_code ignored;  // a missing option only costs memory
  shared_->acceptor.set_option(boost::asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
  shared_->acceptor.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
  shared_->acceptor.listen();
  port_ = shared_->acceptor.local_endpoint().port();
}

template <class Clock, class WaitTraits>
BasicServer<Clock, WaitTraits>::~BasicServer() {
  stop();
}

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::setWriteGate(WriteGate* gate) {
  shared_->gate = gate;
}

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::setSlotWarn(Warn warn) {
  shared_->warn = std::move(warn);
}

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::start() {
  boost::asio::post(shared_->acceptor.get_executor(), [shared = shared_] { shared->accept(shared); });
}

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::adopt(Stream stream) {
  adoptFrom(std::move(stream), nullptr);
}

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::adopt(Stream stream, const net::Address& peer) {
  adoptFrom(std::move(stream), &peer);
}

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::adoptFrom(Stream stream, const net::Address* peer) {
  // Moved onto a strand of its own, as an accepted socket is.
  const auto protocol = stream.local_endpoint().protocol();
  Stream own(boost::asio::make_strand(shared_->io), protocol, stream.release());
  shared_->admit(shared_, std::move(own), peer);
}

template <class Clock, class WaitTraits>
void BasicServer<Clock, WaitTraits>::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
    for (auto& entry : shared_->connections) {
      if (auto c = entry.second.lock()) open.push_back(c);
    }
  }
  boost::asio::post(shared_->acceptor.get_executor(), [shared = shared_] {
    boost::system::error_code ignored;  // closing a listener only fails when it is closed already
    shared->acceptor.close(ignored);
    shared->retry_timer.cancel();
  });
  for (auto& c : open) c->closeSoon();
}

}  // namespace modbus

}  // namespace fieldbus
