#pragma once

// A controller for tests and for users without one: a TCP server speaking the
// controller side of the Ravix protocol to one client at a time, driven by
// control lines. Everything runs on the thread that runs the io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ravix_sim {

struct SimOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 30004;  // 0 picks a free port
  double rate = 0.0;      // stream rate in Hz; 0 streams at each output set-up's frequency
  bool print_inputs = false;
};

struct SimState;
class Session;

class ControllerSim {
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

  // Closes the client and the listening socket, cancels every timer and
  // stops the io_context. Idempotent. Loop thread.
  void shutdown();

 private:
  void openAcceptor();
  void accept();
  void closeClient();
  void refuse(std::chrono::milliseconds duration);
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
};

}  // namespace ravix_sim
