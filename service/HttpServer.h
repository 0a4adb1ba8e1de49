#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "net/ConnectionSlots.h"
#include "service/HttpExchange.h"

// Serves HTTP/1.1 on one TCP port: accepts connections on an io_context and
// moves their bytes through http_exchange::Connection, all on the thread
// that runs the io_context; no thread per connection.
//
// What one peer can hold is bounded: a request must arrive whole within
// kRequestTimeout of its first byte however its bytes are paced; a
// connection idle for kIdleTimeout is closed; an answer must be taken within
// kWriteTimeout; at most `max_connections` are open, the longest idle giving
// way to a new one; and request bytes held beyond kFreeBytesPerConnection on
// each connection come from one shared budget of kHeldBytesBudget (a request
// that would exceed it is answered 503 and its connection closed).
class HttpServer {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{2000};
  static constexpr std::chrono::milliseconds kIdleTimeout{10000};
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};
  // Deadlines are checked when the earliest of them is due, at most once per
  // this interval: they end up to this much late. With no connection open
  // (and no memory to hand back) the server sets no timer.
  static constexpr std::chrono::milliseconds kSweepInterval{50};
  static constexpr std::size_t kFreeBytesPerConnection = 8 * 1024;
  static constexpr std::size_t kHeldBytesBudget = 24 * 1024 * 1024;

  HttpServer(boost::asio::io_context& io, const http_exchange::Router& router, std::size_t max_connections);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; false with the reason in `error`.
  bool listen(const std::string& address, unsigned short port, std::string* error);
  // The bound port after listen(); 0 before.
  unsigned short port() const { return port_; }
  // Also binds and listens on a second address whose connections are served
  // read-only (http_exchange::Peer::read_only). They take their slots from
  // the same limit, their memory from the same budget and keep the same
  // deadlines as the first listener's: the two together are held to what one
  // would be. False with the reason in `error`. Before start().
  bool listenReadOnly(const std::string& address, unsigned short port, std::string* error);
  // The read-only listener's bound port; 0 without one.
  unsigned short readOnlyPort() const { return read_only_port_; }
  // Starts accepting and checking deadlines on the io_context.
  void start();
  // Stops accepting and closes every connection. The io_context's thread.
  void close();
  // Open connections. Any thread.
  std::size_t openConnections() const { return slots_.size(); }

 private:
  class Session;

  // Shuts every session still open (each removes itself from sessions_).
  void shutSessions();
  void accept();
  // As accept(), on the read-only listener.
  void acceptReadOnly();
  // Opens, binds and listens; false with the reason in `error`.
  static bool bindAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address,
                           unsigned short port, std::string* error);
  // Checks every deadline and hands freed memory back when due; arms the
  // timer for the earliest deadline left, or leaves it off.
  void sweep();
  // A connection's deadline changed to `deadline` (or memory waits to be
  // handed back then): brings the sweep forward when it is armed for later.
  void deadlineSet(std::chrono::steady_clock::time_point deadline);
  // (Re-)arms the sweep timer for `at`.
  void armSweep(std::chrono::steady_clock::time_point at);

  const http_exchange::Router& router_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer sweep_timer_;
  boost::asio::steady_timer retry_timer_;
  ConnectionSlots slots_;
  std::list<std::weak_ptr<Session>> sessions_;
  // Read into by every connection in turn: the loop runs one at a time.
  std::array<char, 64 * 1024> read_buffer_{};
  std::size_t held_bytes_ = 0;  // beyond each connection's free allowance
  unsigned short port_ = 0;
  // The read-only listener and its accept retry timer; closed without one.
  boost::asio::ip::tcp::acceptor read_only_acceptor_;
  boost::asio::steady_timer read_only_retry_timer_;
  unsigned short read_only_port_ = 0;
  // Freed memory is handed back at most this often.
  static constexpr std::chrono::seconds kTrimInterval{2};
  std::size_t closed_since_trim_ = 0;
  std::chrono::steady_clock::time_point next_trim_{};  // no trim before this
  // When the sweep timer fires; max() while it is off.
  std::chrono::steady_clock::time_point armed_for_ = std::chrono::steady_clock::time_point::max();
  bool sweeping_ = false;  // deadlines set meanwhile are collected by the sweep
  bool closed_ = false;
};
