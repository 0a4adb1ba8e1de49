/*
 * Runs the simulated controller's listening side and implements the SimControl hooks that control
 * commands act on. listen() binds the configured address. accept() keeps one accept pending and
 * replaces any current client with a new Session that shares state_. refuse() closes the listener
 * for a given time, and listenAgain() then reopens it on the same endpoint, retrying every 100 ms
 * on failure. Two counters guard against stale callbacks: acceptor_generation_ identifies which
 * listening socket an accept belonged to, and listen_generation_ identifies which listen_timer_
 * wait is current.
 */
#include "tools/sim/ControllerSim.h"

#include <cstdio>
#include <utility>

#include "tools/sim/SimSession.h"

namespace fieldbus {

namespace ravix_sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kRetryDelay = std::chrono::milliseconds(100);

}  // namespace

ControllerSim::ControllerSim(asio::io_context& io, SimOptions options)
    : io_(io), state_(std::make_shared<SimState>(std::move(options))), acceptor_(io), listen_timer_(io) {}

ControllerSim::~ControllerSim() = default;

tcp::endpoint ControllerSim::listen() {
  endpoint_ = tcp::endpoint(asio::ip::make_address(state_->options.address), state_->options.port);
  openAcceptor();
  // From here on, endpoint_ carries the real port. A requested port of 0 is therefore resolved
  // once, and listenAgain() rebinds that same port.
  endpoint_ = acceptor_.local_endpoint();
  accept();
  return endpoint_;
}

void ControllerSim::openAcceptor() {
  tcp::acceptor acceptor(io_);
  acceptor.open(endpoint_.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint_);
  acceptor.listen();
  acceptor_ = std::move(acceptor);
  ++acceptor_generation_;
}

void ControllerSim::accept() {
  // Captured so that a completion from an acceptor which refuse() closed and listenAgain()
  // reopened is ignored instead of starting a second accept loop.
  const unsigned generation = acceptor_generation_;
  acceptor_.async_accept([this, generation](const boost::system::error_code& ec, tcp::socket socket) {
    // A connection accepted just before the listener was closed (refuse,
    // shutdown) completes normally; it is dropped with its socket.
    if (ec == asio::error::operation_aborted || shut_down_ || generation != acceptor_generation_ ||
        !acceptor_.is_open()) {
      return;
    }
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      std::fprintf(stderr, "accept failed: %s\n", ec.message().c_str());
      // Each new wait takes a fresh listen_generation_, so only the latest timer callback acts.
      const unsigned retry = ++listen_generation_;
      listen_timer_.expires_after(kRetryDelay);
      listen_timer_.async_wait([this, retry](const boost::system::error_code& wait_ec) {
        if (!wait_ec && retry == listen_generation_ && acceptor_.is_open()) accept();
      });
      return;
    }
    // One client at a time: a new connection closes the previous Session before replacing it.
    closeClient();
    boost::system::error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    if (option_ec) std::fprintf(stderr, "cannot set TCP_NODELAY: %s\n", option_ec.message().c_str());
    ++state_->connections;
    client_ = std::make_shared<Session>(std::move(socket), state_);
    printLine("connected");
    client_->start();
    accept();
  });
}

void ControllerSim::closeClient() {
  if (client_) client_->close();
  client_.reset();
}

void ControllerSim::refuse(std::chrono::milliseconds duration) {
  closeClient();
  boost::system::error_code ignored;  // closing a listener cannot fail in a way we could act on
  acceptor_.close(ignored);
  const unsigned generation = ++listen_generation_;
  listen_timer_.expires_after(duration);
  listen_timer_.async_wait([this, generation](const boost::system::error_code& ec) {
    if (!ec && generation == listen_generation_) listenAgain();
  });
}

void ControllerSim::listenAgain() {
  try {
    openAcceptor();
    accept();
  } catch (const boost::system::system_error& error) {
    // Someone else may hold the port for a moment; keep trying.
    std::fprintf(stderr, "cannot listen again: %s\n", error.what());
    const unsigned generation = ++listen_generation_;
    listen_timer_.expires_after(kRetryDelay);
    listen_timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      if (!ec && generation == listen_generation_) listenAgain();
    });
  }
}

bool ControllerSim::command(const std::string& line) {
  const CommandAnswer answer = runCommand(*this, line);
  if (!answer.line.empty()) printLine(answer.line);
  // Only a quit from standard input shuts everything down here; commandFor leaves that to its
  // caller.
  if (!answer.quit) return true;
  shutdown();
  return false;
}

SimState& ControllerSim::state() { return *state_; }

// A Session that closed on its own stays in client_ until it is replaced; callers then get
// nullptr.
Session* ControllerSim::client() { return client_ && client_->isOpen() ? client_.get() : nullptr; }

CommandAnswer ControllerSim::commandFor(const std::string& line,
                                        const std::function<void(const std::string&)>& reply) {
  // print_sink_ points at the caller's reply only while runCommand runs, so lines the command
  // prints go to that connection. It is reset right after because reply does not outlive this
  // call.
  print_sink_ = &reply;
  const CommandAnswer answer = runCommand(*this, line);
  print_sink_ = nullptr;
  if (!answer.line.empty()) reply(answer.line);
  return answer;
}

void ControllerSim::print(const std::string& line) {
  if (print_sink_ != nullptr) {
    (*print_sink_)(line);
  } else {
    printLine(line);
  }
}

void ControllerSim::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  closeClient();
  // Bumping the generation as well as cancelling makes a timer callback that is already queued
  // with success do nothing.
  ++listen_generation_;
  listen_timer_.cancel();
  boost::system::error_code ignored;  // the process is about to end
  acceptor_.close(ignored);
  io_.stop();
}

}  // namespace ravix_sim

}  // namespace fieldbus
