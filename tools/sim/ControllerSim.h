#pragma once

// A controller for tests and for users without one: a TCP server speaking the
// controller side of the Ravix protocol to one client at a time, driven by
// control lines. The listener lives here; each connection is a Session
// (SimSession.h) and the control lines are the table in SimCommands.h.
// Everything runs on the thread that runs the io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tools/sim/SimCommands.h"
#include "tools/sim/SimState.h"

namespace fieldbus {

namespace ravix_sim {

class ControllerSim : private SimControl {
 public:
  // Creates the simulator; nothing is bound until listen().
  ControllerSim(boost::asio::io_context& io, SimOptions options);
  ~ControllerSim();
  ControllerSim(const ControllerSim&) = delete;
  ControllerSim& operator=(const ControllerSim&) = delete;

  // Binds, listens and starts accepting. Returns the bound endpoint (with the
  // real port). Throws boost::system::system_error when the address cannot
  // be bound. Loop thread.
  boost::asio::ip::tcp::endpoint listen();

  // Carries out one control line and prints "ok <word>" or "error <text>".
  // Returns false once the line was "quit" (the simulator has then shut
  // down). Loop thread.
  bool command(const std::string& line);

  // Carries out one control line from elsewhere (the control listener): the
  // lines the command prints and then its answer go to `reply`, not to
  // standard output. Does not shut down on "quit"; the answer says it was
  // one. Loop thread.
  CommandAnswer commandFor(const std::string& line, const std::function<void(const std::string&)>& reply);

  // Closes the client and the listening socket, cancels every timer and
  // stops the io_context. Idempotent. Loop thread.
  void shutdown();

 private:
  // What the commands act on.
  SimState& state() override;
  Session* client() override;
  void closeClient() override;
  void refuse(std::chrono::milliseconds duration) override;
  void print(const std::string& line) override;

  void openAcceptor();
  void accept();
  void listenAgain();

  boost::asio::io_context& io_;
  std::shared_ptr<SimState> state_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;  // where we listen; its port stays fixed after listen()
  boost::asio::steady_timer listen_timer_;   // ends a refusal, or retries after a failed accept/listen
  unsigned listen_generation_ = 0;           // bumped to disown a pending listen_timer_ wait
  unsigned acceptor_generation_ = 0;         // bumped for each listening socket opened
  std::shared_ptr<Session> client_;
  bool shut_down_ = false;
  // Where print() sends lines while commandFor() runs; null: standard output.
  const std::function<void(const std::string&)>* print_sink_ = nullptr;
};

}  // namespace ravix_sim

}  // namespace fieldbus
