#pragma once

// Control lines over TCP, so that a running simulator can be driven from
// another terminal (`ravix_controller_sim --send ADDRESS:PORT COMMAND`). Each
// line goes through the same command table as standard input; its answer
// ("ok NAME" or "error TEXT", after any lines the command prints) goes back
// on the same connection only.
//
// Bounded: lines of at most 4096 bytes (a longer one is answered "error line
// too long" and dropped), at most kMaxConnections at once (a further one
// closes the connection idle longest), at most kMaxPending bytes of answers
// waiting for a client that does not read (then it is closed). The listener
// takes loopback addresses only: whoever connects drives the simulator.
// Everything runs on the loop thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace fieldbus {

namespace ravix_sim {

class ControlServer {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxConnections = 4;
  static constexpr std::size_t kMaxPending = 64 * 1024;

  // Carries out one line; `reply` takes each line to send back.
  using Handler =
      std::function<void(const std::string& line, const std::function<void(const std::string&)>& reply)>;

  ControlServer(boost::asio::io_context& io, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds and starts accepting; returns the bound endpoint. Throws
  // boost::system::system_error when it cannot bind, std::invalid_argument
  // for an address that is not loopback.
  boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& endpoint);

  // Closes the listener and every connection. Idempotent.
  void close();

 private:
  struct Connection;
  void accept();
  void read(const std::shared_ptr<Connection>& connection);
  void onBytes(const std::shared_ptr<Connection>& connection, std::size_t count);
  void send(const std::shared_ptr<Connection>& connection, const std::string& line);
  void write(const std::shared_ptr<Connection>& connection);
  void drop(std::shared_ptr<Connection> connection);  // by value: it may be the list's own element

  boost::asio::io_context& io_;
  Handler handler_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;  // waits before accepting again after a failed accept
  std::list<std::shared_ptr<Connection>> connections_;
  bool closed_ = false;
};

// Splits "ADDRESS:PORT" (IPv6 in brackets) into an endpoint; false, with
// `error` set, when it is malformed or the address is not loopback.
bool parseControlEndpoint(const std::string& text, boost::asio::ip::tcp::endpoint& endpoint,
                          std::string& error);

}  // namespace ravix_sim

}  // namespace fieldbus
