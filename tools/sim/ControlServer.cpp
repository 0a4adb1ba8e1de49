/*
 * Serves control lines over loopback TCP. accept() keeps one asynchronous accept pending. read()
 * and onBytes() split each connection's bytes into lines and pass them to handler_, and send() and
 * write() queue the replies. Each Connection is held by a shared_ptr in connections_ and also
 * captured by its pending handlers, so it outlives drop(); the open flag tells late completions to
 * do nothing. Replies use two buffers: pending collects new lines while sending is being written,
 * so each connection has at most one async_write in flight and replies keep their order.
 */
#include "tools/sim/ControlServer.h"

#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace fieldbus {

namespace ravix_sim {

namespace asio = boost::asio;
using asio::ip::tcp;

// line gathers bytes up to kMaxLine, too_long marks a line that overflowed, and last_active
// decides which connection is evicted when the limit is reached.
struct ControlServer::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  char buffer[4096];
  std::string line;
  bool too_long = false;
  std::string pending;  // answers not yet handed to the socket
  std::string sending;  // answers the socket is writing
  bool open = true;
  std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
};

ControlServer::ControlServer(asio::io_context& io, Handler handler)
    : io_(io), handler_(std::move(handler)), acceptor_(io), retry_timer_(io) {}

ControlServer::~ControlServer() { close(); }

tcp::endpoint ControlServer::listen(const tcp::endpoint& endpoint) {
  // Rejected before any socket is opened, so nothing is ever bound to an address that is not
  // loopback.
  if (!endpoint.address().is_loopback()) throw std::invalid_argument("the control address must be loopback");
  tcp::acceptor acceptor(io_);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // acceptor_ is replaced only after open, bind and listen have all succeeded. An exception from
  // any of them leaves acceptor_ as it was.
  acceptor_ = std::move(acceptor);
  accept();
  return acceptor_.local_endpoint();
}

void ControlServer::close() {
  // Set first, so that completions arriving later, including the retry timer's, return without
  // acting.
  closed_ = true;
  retry_timer_.cancel();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& connection : connections_) {
    connection->open = false;
    connection->socket.close(ignored);
  }
  connections_.clear();
}

void ControlServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      retry_timer_.expires_after(std::chrono::milliseconds(100));
      retry_timer_.async_wait([this](const boost::system::error_code& wait_ec) {
        if (!wait_ec && !closed_) accept();
      });
      return;
    }
    // With 4 connections open, a fifth accepted socket first evicts the connection whose
    // last_active is oldest, so the count never exceeds kMaxConnections.
    if (connections_.size() >= kMaxConnections) {
      auto idlest = connections_.begin();
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if ((*it)->last_active < (*idlest)->last_active) idlest = it;
      }
      // drop takes the shared_ptr by value, so erasing the list element that idlest refers to does
      // not destroy the argument during the call.
      drop(*idlest);
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connections_.push_back(connection);
    read(connection);
    // A new accept is queued only after this one completes, so one accept is outstanding at a
    // time.
    accept();
  });
}

void ControlServer::read(const std::shared_ptr<Connection>& connection) {
  connection->socket.async_read_some(asio::buffer(connection->buffer),
                                     [this, connection](const boost::system::error_code& ec, std::size_t n) {
                                       // A connection that was dropped or closed can still receive
                                       // this completion; the open and closed_ checks turn it into
                                       // a no-op.
                                       if (!connection->open || closed_) return;
                                       if (ec) {
                                         drop(connection);
                                         return;
                                       }
                                       onBytes(connection, n);
                                       // onBytes may drop the connection (too many pending
                                       // answers), so reading resumes only while it is still open.
                                       if (connection->open) read(connection);
                                     });
}

void ControlServer::onBytes(const std::shared_ptr<Connection>& connection, std::size_t count) {
  connection->last_active = std::chrono::steady_clock::now();
  // If the handler closes the server or the connection is dropped, the loop stops partway through
  // the buffer and the remaining bytes are discarded.
  for (std::size_t i = 0; i < count && connection->open && !closed_; ++i) {
    const char c = connection->buffer[i];
    if (c != '\n') {
      if (connection->line.size() < kMaxLine) {
        connection->line.push_back(c);
      } else {
        connection->too_long = true;
      }
      continue;
    }
    std::string line;
    line.swap(connection->line);
    // CRLF endings are accepted: "ping\r" becomes "ping".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (connection->too_long) {
      connection->too_long = false;
      // The kept prefix of the overlong line was swapped out above and is discarded; only the
      // error reply goes back.
      send(connection, "error line too long");
      continue;
    }
    // The handler may close this server ("quit"): the connection is then
    // closed, and the loop ends.
    handler_(line, [this, connection](const std::string& reply) { send(connection, reply); });
  }
}

void ControlServer::send(const std::shared_ptr<Connection>& connection, const std::string& line) {
  if (!connection->open) return;
  // Example: with 65530 bytes pending, a 10-byte line needs 11 more bytes, and 65541 > 65536, so
  // the client is dropped instead.
  if (connection->pending.size() + line.size() + 1 > kMaxPending) {
    drop(connection);  // it does not read its answers
    return;
  }
  connection->pending += line;
  connection->pending += '\n';
  // Starts a write only when none is in flight; otherwise the completion in write() picks up
  // pending.
  if (connection->sending.empty()) write(connection);
}

void ControlServer::write(const std::shared_ptr<Connection>& connection) {
  // sending must stay unchanged until the write completes, because the buffer refers to its
  // storage.
  connection->sending.swap(connection->pending);
  connection->pending.clear();
  asio::async_write(connection->socket, asio::buffer(connection->sending),
                    [this, connection](const boost::system::error_code& ec, std::size_t) {
                      if (!connection->open) return;
                      if (ec) {
                        drop(connection);
                        return;
                      }
                      connection->sending.clear();
                      if (!connection->pending.empty()) write(connection);
                    });
}

void ControlServer::drop(std::shared_ptr<Connection> connection) {
  if (!connection->open) return;
  connection->open = false;
  boost::system::error_code ignored;
  connection->socket.close(ignored);
  connections_.remove(connection);
}

// Bracketed form: "[::1]:9000" gives host "::1" and port "9000". The unbracketed form needs
// exactly one colon, so "::1:9000" is rejected.
bool parseControlEndpoint(const std::string& text, tcp::endpoint& endpoint, std::string& error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) {
      error = "expected [ADDRESS]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "expected ADDRESS:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    error = "not a numeric address: " + host;
    return false;
  }
  if (!address.is_loopback()) {
    error = "the control address must be loopback (127.0.0.1, ::1): anyone who connects drives the simulator";
    return false;
  }
  // The 5-digit limit keeps stoul within range before the value check. "65536" passes the digit
  // test but fails > 65535, while "0" is accepted.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    error = "the port must be a number from 0 to 65535";
    return false;
  }
  endpoint = tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port)));
  return true;
}

}  // namespace ravix_sim

}  // namespace fieldbus
