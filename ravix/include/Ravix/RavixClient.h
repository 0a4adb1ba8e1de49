#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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
//                        connection, a malformed frame, or no socket at all
//   RAVIX_RECIPE_PARSER_FAIL / RAVIX_UNKNOW_VARIABLE_TYPE  from the recipes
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

  void connect(const std::string& ip, int port);
  void disconnect();
  bool negotiateProtocolVersion(uint16_t version);
  VersionInfo getControllerVersion();
  RavixRecipeSharedPtr setupOutputRecipe(const std::vector<std::string>& recipe_list, double frequency);
  RavixRecipeSharedPtr setupInputRecipe(const std::vector<std::string>& recipe_list);
  bool start();
  bool pause();
  void send(RavixRecipeSharedPtr& recipe);
  int receiveData(const std::vector<RavixRecipeSharedPtr>& recipes, bool read_newest);
  bool receiveData(RavixRecipeSharedPtr recipe, bool read_newest);
  bool isConnected();
  bool isStarted();
  bool isReadAvailable();

 private:
  using ParserFunc = std::function<void(int, const std::vector<uint8_t>&)>;

  void sendAll(uint8_t cmd, const std::vector<uint8_t>& payload);
  int receiveToBuffer(int timeout_ms);
  void receive(uint8_t target_type, const ParserFunc& parser_func, bool read_newest);
  void socketDisconnect();

  boost::asio::io_context io_context_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_ptr_;
  std::unique_ptr<boost::asio::ip::tcp::resolver> resolver_ptr_;
  std::vector<uint8_t> recv_buffer_;
  ConnectionState connection_state = DISCONNECTED;
};

}  // namespace VANTIR
