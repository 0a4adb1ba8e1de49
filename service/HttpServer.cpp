#include "service/HttpServer.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <utility>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One connection. Owned by the handlers waiting on it; listed by the server
// for the deadline sweep and holding one slot.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& server, tcp::socket socket, bool read_only)
      : server_(server), socket_(std::move(socket)), exchange_(server.router_) {
    http_exchange::Peer peer;
    peer.read_only = read_only;
    boost::system::error_code ec;
    const asio::ip::address address = socket_.remote_endpoint(ec).address();
    if (!ec) {
      if (address.is_v4()) {
        peer.address = net::fromIpv4(address.to_v4().to_bytes().data());
      } else {
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), peer.address.begin());
      }
      peer.known = true;
    }
    exchange_.setPeer(peer);
  }
  ~Session() { shut(); }

  void start(std::list<std::weak_ptr<Session>>::iterator listed) {
    listed_ = listed;
    std::weak_ptr<Session> weak = weak_from_this();
    slot_ = server_.slots_.take([weak] {
      if (auto self = weak.lock()) self->shut();
    });
    has_slot_ = true;
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    setDeadline(Clock::now() + kIdleTimeout);
    waitReadable();
  }

  // Closes at once. Safe to call more than once.
  void shut() {
    if (closed_) return;
    closed_ = true;
    if (has_slot_) server_.slots_.release(slot_);
    has_slot_ = false;
    server_.sessions_.erase(listed_);
    ++server_.closed_since_trim_;
    server_.deadlineSet(server_.next_trim_);  // to hand the memory back
    server_.held_bytes_ -= held_;
    held_ = 0;
    boost::system::error_code ec;
    socket_.close(ec);
  }

  bool closed() const { return closed_; }
  Clock::time_point deadline() const { return deadline_; }

  // Called by the sweep; acts when the deadline has passed.
  void checkDeadline(Clock::time_point now) {
    if (closed_ || now < deadline_) return;
    if (state_ != State::kReading) {
      shut();  // an answer not taken in time, or the final drain
      return;
    }
    exchange_.expire(&out_);
    boost::system::error_code ec;
    socket_.cancel(ec);  // the pending wait ends as aborted
    if (out_.empty()) {
      shut();
    } else {
      write();
    }
  }

 private:
  enum class State { kReading, kWriting, kDraining };

  // The sweep closes the connection once `deadline` has passed.
  void setDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    server_.deadlineSet(deadline);
  }

  void waitReadable() {
    state_ = State::kReading;
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadable(ec); });
  }

  void onReadable(const boost::system::error_code& wait_error) {
    if (closed_ || wait_error == asio::error::operation_aborted || state_ != State::kReading) return;
    if (wait_error) {
      shut();
      return;
    }
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(server_.read_buffer_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      waitReadable();
      return;
    }
    if (ec == asio::error::eof) {
      exchange_.receiveEnd(&out_);
      account();
      if (out_.empty()) {
        shut();
      } else {
        write();
      }
      return;
    }
    if (ec) {
      shut();
      return;
    }
    server_.slots_.touch(slot_);
    const uint64_t begun = exchange_.requestsBegun();
    const bool was_mid = exchange_.midRequest();
    exchange_.receive(server_.read_buffer_.data(), n);
    exchange_.process(&out_);
    const Clock::time_point now = Clock::now();
    if (!exchange_.midRequest()) {
      setDeadline(now + kIdleTimeout);
    } else if (!was_mid || exchange_.requestsBegun() != begun) {
      request_deadline_ = now + kRequestTimeout;
      setDeadline(request_deadline_);
    }
    if (!account()) return;
    if (!out_.empty()) {
      write();
    } else if (exchange_.closing()) {
      shut();
    } else {
      waitReadable();
    }
  }

  // Charges the bytes held beyond the free allowance to the shared budget;
  // false (after answering 503) when the budget is spent.
  bool account() {
    const std::size_t held = exchange_.heldBytes();
    const std::size_t over = held > kFreeBytesPerConnection ? held - kFreeBytesPerConnection : 0;
    server_.held_bytes_ = server_.held_bytes_ - held_ + over;
    held_ = over;
    if (over == 0 || server_.held_bytes_ <= kHeldBytesBudget || exchange_.closing()) return true;
    exchange_.refuseNow(503, &out_);  // drops the request in progress
    server_.held_bytes_ -= held_;
    held_ = 0;
    write();
    return false;
  }

  void write() {
    state_ = State::kWriting;
    setDeadline(Clock::now() + kWriteTimeout);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->onWritten(ec);
                      });
  }

  void onWritten(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) {
      shut();
      return;
    }
    server_.slots_.touch(slot_);
    out_.clear();
    if (out_.capacity() > 2 * http_exchange::kOutputBatchBytes) std::string().swap(out_);
    if (!exchange_.closing()) {
      // Pipelined requests already received.
      exchange_.process(&out_);
      if (!account()) return;
      if (!out_.empty()) {
        write();
        return;
      }
    }
    if (exchange_.closing()) {
      drain();
      return;
    }
    const Clock::time_point now = Clock::now();
    setDeadline(exchange_.midRequest() ? std::max(request_deadline_, now) : now + kIdleTimeout);
    waitReadable();
  }

  // After the last answer: stop sending, then read and drop what the peer
  // still sends for a moment, so that unread request bytes do not make the
  // system reset the connection before the peer has read the answer.
  void drain() {
    state_ = State::kDraining;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      shut();
      return;
    }
    setDeadline(Clock::now() + std::chrono::milliseconds(1000));
    drainSome();
  }

  void drainSome() {
    socket_.async_wait(tcp::socket::wait_read, [self =
                                                    shared_from_this()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (ec) {
        self->shut();
        return;
      }
      boost::system::error_code read_error;
      for (int i = 0; i < 4; ++i) {
        self->socket_.read_some(asio::buffer(self->server_.read_buffer_), read_error);
        if (read_error) break;
      }
      self->drained_ += 4;
      if ((read_error && read_error != asio::error::would_block && read_error != asio::error::try_again) ||
          self->drained_ > 64) {
        self->shut();
      } else {
        self->drainSome();
      }
    });
  }

  HttpServer& server_;
  tcp::socket socket_;
  http_exchange::Connection exchange_;
  std::string out_;
  ConnectionSlots::Slot slot_;
  bool has_slot_ = false;
  std::list<std::weak_ptr<Session>>::iterator listed_;
  State state_ = State::kReading;
  Clock::time_point deadline_;
  Clock::time_point request_deadline_;
  std::size_t held_ = 0;
  int drained_ = 0;
  bool closed_ = false;
};

HttpServer::HttpServer(asio::io_context& io, const http_exchange::Router& router, std::size_t max_connections)
    : router_(router),
      acceptor_(io),
      sweep_timer_(io),
      retry_timer_(io),
      slots_(max_connections),
      read_only_acceptor_(io),
      read_only_retry_timer_(io) {}

HttpServer::~HttpServer() {
  // Sessions still referenced by handlers of a stopped loop hold a reference
  // to this server; closing them here leaves them nothing to do later.
  closed_ = true;
  shutSessions();
}

bool HttpServer::listen(const std::string& address, unsigned short port, std::string* error) {
  if (!bindAcceptor(acceptor_, address, port, error)) return false;
  boost::system::error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
  return true;
}

bool HttpServer::listenReadOnly(const std::string& address, unsigned short port, std::string* error) {
  if (!bindAcceptor(read_only_acceptor_, address, port, error)) return false;
  boost::system::error_code ec;
  read_only_port_ = read_only_acceptor_.local_endpoint(ec).port();
  return true;
}

bool HttpServer::bindAcceptor(tcp::acceptor& acceptor, const std::string& address, unsigned short port,
                              std::string* error) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    *error = "bad address " + address;
    return false;
  }
  const tcp::endpoint endpoint(ip, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + address + " port " + std::to_string(port) + ": " + ec.message();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

void HttpServer::start() {
  closed_ = false;
  accept();
  if (read_only_acceptor_.is_open()) acceptReadOnly();
}

void HttpServer::close() {
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  read_only_acceptor_.close(ec);
  read_only_retry_timer_.cancel();
  sweep_timer_.cancel();
  armed_for_ = Clock::time_point::max();
  retry_timer_.cancel();
  shutSessions();
}

void HttpServer::shutSessions() {
  while (!sessions_.empty()) {
    auto session = sessions_.front().lock();
    if (session) {
      session->shut();
    } else {
      sessions_.pop_front();
    }
  }
}

void HttpServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // Aborted first: the server may be gone by then.
    if (ec == asio::error::operation_aborted || closed_) return;
    if (ec) {
      // Out of descriptors, say: make room by closing the longest-idle
      // connection and try again shortly instead of spinning.
      slots_.evictLongestIdle();
      retry_timer_.expires_after(std::chrono::milliseconds(20));
      retry_timer_.async_wait([this](const boost::system::error_code& wait_error) {
        if (!wait_error && !closed_) accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket), false);
    sessions_.push_back(session);
    session->start(std::prev(sessions_.end()));
    accept();
  });
}

void HttpServer::acceptReadOnly() {
  // As accept(), into the same sessions, slots and budget.
  read_only_acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || closed_) return;
    if (ec) {
      slots_.evictLongestIdle();
      read_only_retry_timer_.expires_after(std::chrono::milliseconds(20));
      read_only_retry_timer_.async_wait([this](const boost::system::error_code& wait_error) {
        if (!wait_error && !closed_) acceptReadOnly();
      });
      return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket), true);
    sessions_.push_back(session);
    session->start(std::prev(sessions_.end()));
    acceptReadOnly();
  });
}

void HttpServer::deadlineSet(Clock::time_point deadline) {
  // A deadline after the armed time is found by the sweep that runs then; an
  // earlier one re-arms the timer unless the armed time is at most one sweep
  // interval later (deadlines may end up to that much late). The sweep
  // itself arms the timer once it has looked at every connection.
  if (closed_ || sweeping_ || deadline + kSweepInterval >= armed_for_) return;
  armSweep(deadline);
}

void HttpServer::armSweep(Clock::time_point at) {
  armed_for_ = at;
  sweep_timer_.expires_at(at);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    // Aborted when re-armed or closed: a newer wait, or none, has taken over.
    if (!ec && !closed_) sweep();
  });
}

void HttpServer::sweep() {
  sweeping_ = true;
  armed_for_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  // Memory freed by closed connections goes back to the system, so that the
  // process returns to its idle size after a burst; at most once per
  // kTrimInterval.
  if (closed_since_trim_ > 0 && now >= next_trim_) {
    closed_since_trim_ = 0;
    next_trim_ = now + kTrimInterval;
    malloc_trim(0);
  }
  Clock::time_point next = closed_since_trim_ > 0 ? next_trim_ : Clock::time_point::max();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto session = it->lock();
    ++it;  // checkDeadline may remove the session's own entry
    if (!session) continue;
    session->checkDeadline(now);
    if (!session->closed()) next = std::min(next, session->deadline());
  }
  sweeping_ = false;
  // With nothing to time out the timer stays off and the loop sleeps until a
  // connection comes; otherwise it wakes for the earliest deadline, but not
  // sooner than one interval from now.
  if (next != Clock::time_point::max() && !closed_) armSweep(std::max(next, now + kSweepInterval));
}
