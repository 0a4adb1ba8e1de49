#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ravix/RavixRecipe.h"
#include "Vantir/VersionInfo.h"

namespace VANTIR {

// The client side of the controller's register-synchronisation protocol.
// Every operation is synchronous and runs the event loop on the calling thread
// only; one thread uses a client at a time.
//
// Failures are VantirException:
//   SOCKET_CONNECT_FAIL  connect could not open the socket or parse the address
//   SOCKET_OPT_CANCEL    a read was cancelled, in particular after 1000 ms
//                        without data (the socket is then dropped)
//   SOCKET_FAIL          any other read or write error, the peer closing the
//                        connection, a malformed frame or a short control
//                        answer, or no socket at all
//   RAVIX_RECIPE_PARSER_FAIL / RAVIX_UNKNOW_VARIABLE_TYPE  from the recipes,
//                        a short set-up answer or data package included
//   ILLEGAL_PARAM        a payload too large for one frame (nothing is sent)
// When a frame cannot be parsed, the bytes received so far are dropped, so a
// retry or a reconnect starts from fresh data.
class RavixClient {
 public:
  enum PackageType : uint8_t {
    REQUEST_PROTOCOL_VERSION = 86,       // 'V'
    GET_VANTIR_CONTROL_VERSION = 118,    // 'v'
    TEXT_MESSAGE = 77,                   // 'M'
    DATA_PACKAGE = 85,                   // 'U'
    CONTROL_PACKAGE_SETUP_OUTPUTS = 79,  // 'O'
    CONTROL_PACKAGE_SETUP_INPUTS = 73,   // 'I'
    CONTROL_PACKAGE_START = 83,          // 'S'
    CONTROL_PACKAGE_PAUSE = 80,          // 'P'
  };

  enum ConnectionState : int32_t {
    DISCONNECTED = 0,
    CONNECTED = 1,
    STARTED = 2,
    STOPED = 3,
  };

  static constexpr uint16_t DEFAULT_PROTOCOL_VERSION = 1;

  RavixClient();
  virtual ~RavixClient();
  RavixClient(const RavixClient&) = delete;
  RavixClient& operator=(const RavixClient&) = delete;

  // Opens a new TCP connection to the numeric IPv4 address `ip`, replacing any
  // earlier socket and discarding buffered bytes. Becomes CONNECTED on
  // success. A refused connection, or one not established within 3 s, raises
  // nothing and leaves the state as it was (after a time-out the socket is
  // dropped); the next exchange then fails. Throws SOCKET_CONNECT_FAIL when the
  // socket cannot be opened or set up or `ip` does not parse.
  void connect(const std::string& ip, int port);
  // Pauses first when STARTED (the socket is dropped even if that fails, and
  // the failure is then rethrown), then drops the socket: DISCONNECTED.
  void disconnect();
  // True when the controller accepts protocol `version`; false when no answer
  // was handed over.
  bool negotiateProtocolVersion(uint16_t version);
  // The controller's version; 0.0.0.0 when no answer was handed over.
  VersionInfo getControllerVersion();
  // Sets up a recipe of the controller's variables `recipe_list` streamed at
  // `frequency`; returns it completed from the controller's answer.
  RavixRecipeSharedPtr setupOutputRecipe(const std::vector<std::string>& recipe_list, double frequency);
  // Sets up a recipe of variables the client writes.
  RavixRecipeSharedPtr setupInputRecipe(const std::vector<std::string>& recipe_list);
  // Starts synchronisation; STARTED when accepted.
  bool start();
  // Pauses synchronisation; STOPED when accepted.
  bool pause();
  // Sends one data package with the recipe's current values; awaits nothing.
  // A null recipe throws RAVIX_RECIPE_PARSER_FAIL.
  void send(RavixRecipeSharedPtr& recipe);
  // Waits for the next data package and parses it into the first recipe of
  // `recipes` with its id (a null entry ends the search); with `read_newest`,
  // further complete data packages already buffered behind it are parsed too.
  // Returns the id of the recipe last filled, or -1.
  int receiveData(const std::vector<RavixRecipeSharedPtr>& recipes, bool read_newest);
  // As above for one recipe; true when a package was parsed into it.
  bool receiveData(RavixRecipeSharedPtr recipe, bool read_newest);
  // The state is not DISCONNECTED (STOPED counts as connected). Never throws.
  bool isConnected();
  // The state is STARTED. Never throws.
  bool isStarted();
  // A socket exists and bytes can be read from it without blocking. Throws
  // SOCKET_FAIL when the query fails.
  bool isReadAvailable();

 private:
  void sendAll(uint8_t cmd, const std::vector<uint8_t>& payload);
  int receiveToBuffer(int timeout_ms);
  // `parser_func(frame_len, recv_buffer_)` is called for each awaited frame;
  // instantiated in RavixClient.cpp only.
  template <typename Parser>
  void receive(uint8_t target_type, Parser&& parser_func, bool read_newest);
  void socketDisconnect();

  boost::asio::io_context io_context_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_ptr_;
  std::unique_ptr<boost::asio::ip::tcp::resolver> resolver_ptr_;
  std::vector<uint8_t> recv_buffer_;
  ConnectionState connection_state = DISCONNECTED;
};

}  // namespace VANTIR
