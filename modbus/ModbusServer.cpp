#include "modbus/ModbusServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "image/ModbusStats.h"
#include "modbus/ModbusCodec.h"
#include "net/ConnectionSlots.h"
#include "net/WriteGate.h"

namespace modbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Connection;

constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Everything the acceptor and the connections share; kept alive by both.
struct Server::Shared {
  Shared(asio::io_context& io, ExternIORunTime& image, ModbusStats& stats, StatusSource status,
         std::size_t max_connections)
      : io(io),
        acceptor(asio::make_strand(io)),
        retry_timer(acceptor.get_executor()),
        handler(image, stats, std::move(status)),
        stats(stats),
        slots(max_connections) {}

  void accept(const std::shared_ptr<Shared>& self);
  // Opens a connection for `socket`, closing the longest-idle one if full.
  void admit(const std::shared_ptr<Shared>& self, tcp::socket socket);
  void touch(ConnectionSlots::Slot slot) {
    std::lock_guard<std::mutex> lock(mutex);
    slots.touch(slot);
  }
  void forget(uint64_t id, ConnectionSlots::Slot slot) {
    std::lock_guard<std::mutex> lock(mutex);
    slots.release(slot);
    connections.erase(id);
  }

  asio::io_context& io;
  tcp::acceptor acceptor;          // on its own strand
  asio::steady_timer retry_timer;  // on the acceptor's strand
  RequestHandler handler;
  ModbusStats& stats;
  WriteGate* gate = nullptr;  // set before the first accept

  std::mutex mutex;
  // The same limit and longest-idle eviction as the HTTP server's. The
  // connections run on strands of a loop that may have several threads, so
  // the slots are used under the mutex.
  ConnectionSlots slots;                                                // guarded by mutex
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections;  // guarded by mutex
  uint64_t next_id = 1;                                                 // guarded by mutex
  bool stopped = false;                                                 // guarded by mutex
};

// One client: read, answer every whole request in order, write, repeat. All
// of its handlers run on the socket's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Shared> shared, tcp::socket socket, uint64_t id)
      : shared_(std::move(shared)), socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id) {
    boost::system::error_code ec;
    const asio::ip::address address = socket_.remote_endpoint(ec).address();
    if (!ec && address.is_v4()) {
      peer_ = net::fromIpv4(address.to_v4().to_bytes().data());
    } else if (!ec) {
      const auto bytes = address.to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), peer_.begin());
    }
    // A peer whose address cannot be read matches no allow-list.
    may_write_ = shared_->gate == nullptr || (!ec && shared_->gate->mayWrite(peer_));
  }

  // Set once, under the shared mutex, before start().
  void setSlot(ConnectionSlots::Slot slot) { slot_ = slot; }

  void start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
  }
  // From any thread.
  void closeSoon() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void read() {
    if (closed_) return;
    std::size_t room = 0;
    uint8_t* at = reader_.prepare(&room);
    socket_.async_read_some(asio::buffer(at, room),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    // Any failure, the peer's close included, ends the connection.
    if (ec || closed_) return close();
    if (reader_.buffered() == 0 && n > 0) armDeadline();  // the first byte of a request
    reader_.commit(n);
    shared_->touch(slot_);
    out_.clear();
    Frame frame;
    for (;;) {
      const FrameReader::Status status = reader_.next(frame);
      if (status == FrameReader::Status::NEED_MORE) break;
      if (status != FrameReader::Status::FRAME) {
        shared_->stats.connectionMalformed();
        return close();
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
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->onWritten(ec);
                      });
  }

  void onWritten(const boost::system::error_code& ec) {
    if (ec || closed_) return close();
    shared_->touch(slot_);
    if (reader_.buffered() == 0) disarmDeadline();
    read();
  }

  void armDeadline() {
    timer_.expires_after(Server::kRequestDeadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A cancelled wait, or one that fired just before the deadline moved.
      if (ec == asio::error::operation_aborted || self->closed_) return;
      if (self->timer_.expiry() > asio::steady_timer::clock_type::now()) return;
      self->shared_->stats.connectionTimedOut();
      self->close();
    });
  }
  void disarmDeadline() { timer_.expires_at(asio::steady_timer::time_point::max()); }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;  // the peer may be gone already; closing is all that is left
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    shared_->forget(id_, slot_);
  }

  std::shared_ptr<Server::Shared> shared_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const uint64_t id_;
  ConnectionSlots::Slot slot_;
  FrameReader reader_;
  std::vector<uint8_t> out_;
  net::Address peer_{};
  bool may_write_ = true;  // fixed at construction
  bool closed_ = false;
};

void Server::Shared::accept(const std::shared_ptr<Shared>& self) {
  acceptor.async_accept(asio::make_strand(io),
                        [self](const boost::system::error_code& ec, tcp::socket socket) {
                          if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
                          if (!ec) {
                            self->admit(self, std::move(socket));
                            return self->accept(self);
                          }
                          // A failed accept (descriptors exhausted, a peer gone before it was
                          // accepted) leaves the listener as it was. The next one waits a moment:
                          // with no descriptor left it would fail at once, again and again.
                          self->retry_timer.expires_after(kAcceptRetryPause);
                          self->retry_timer.async_wait([self](const boost::system::error_code& wait_ec) {
                            if (!wait_ec && self->acceptor.is_open()) self->accept(self);
                          });
                        });
}

void Server::Shared::admit(const std::shared_ptr<Shared>& self, tcp::socket socket) {
  boost::system::error_code ignored;  // a missing option only costs latency
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    const uint64_t id = next_id++;
    connection = std::make_shared<Connection>(self, std::move(socket), id);
    // Run under the mutex when this connection is the longest idle and a new
    // one needs its slot: posting the close to its strand is all it does; the
    // connection releases the slot when it closes there.
    std::weak_ptr<Connection> weak = connection;
    connection->setSlot(slots.take([this, weak] {
      stats.connectionEvicted();
      if (const auto evicted = weak.lock()) evicted->closeSoon();
    }));
    connections[id] = connection;
  }
  stats.connectionAccepted();
  connection->start();
}

Server::Server(asio::io_context& io, ExternIORunTime& image, ModbusStats& stats, const std::string& address,
               uint16_t port, StatusSource status, std::size_t max_connections)
    : shared_(std::make_shared<Shared>(io, image, stats, std::move(status), max_connections)) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  shared_->acceptor.open(endpoint.protocol());
  shared_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  shared_->acceptor.bind(endpoint);
  shared_->acceptor.listen();
  port_ = shared_->acceptor.local_endpoint().port();
}

Server::~Server() { stop(); }

void Server::setWriteGate(WriteGate* gate) { shared_->gate = gate; }

void Server::start() {
  asio::post(shared_->acceptor.get_executor(), [shared = shared_] { shared->accept(shared); });
}

void Server::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
    for (auto& entry : shared_->connections) {
      if (auto c = entry.second.lock()) open.push_back(c);
    }
  }
  asio::post(shared_->acceptor.get_executor(), [shared = shared_] {
    boost::system::error_code ignored;  // closing a listener only fails when it is closed already
    shared->acceptor.close(ignored);
    shared->retry_timer.cancel();
  });
  for (auto& c : open) c->closeSoon();
}

bool parseEndpoint(const std::string& text, std::string* address, uint16_t* port) {
  std::string host = text;
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else {
    const auto colon = text.find(':');
    if (colon != std::string::npos) {
      if (text.find(':', colon + 1) != std::string::npos) return false;  // bare IPv6 needs brackets
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return false;
    }
  }
  if (host.empty() || host.find_first_of("[]") != std::string::npos) return false;
  uint16_t value = Server::kDefaultPort;
  if (!port_text.empty()) {
    if (port_text.size() > 5) return false;
    unsigned long n = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n < 1 || n > 65535) return false;
    value = static_cast<uint16_t>(n);
  }
  *address = host;
  *port = value;
  return true;
}

}  // namespace modbus
