#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ravix/RavixFrame.h"
#include "Ravix/RavixRecipe.h"
#include "Vantir/VersionInfo.h"

namespace VANTIR {

// The client side of the controller's register-synchronisation protocol.
// Every operation is synchronous and runs on the calling thread only; one
// thread uses a client at a time.
//
// Every wait is bounded: a request has 1000 ms in all for writing it and
// receiving its answer, and a receive at most 1000 ms in all (or less, up to
// a deadline the caller gives) for a data package, however many other frames
// or stray bytes arrive meanwhile; a data package that the socket does not
// take within 1000 ms is abandoned. On any of these the socket is dropped
// (DISCONNECTED) and SOCKET_OPT_CANCEL is raised.
//
// Failures are VantirException:
//   SOCKET_CONNECT_FAIL  connect could not open the socket, parse the
//                        address, or establish the connection (refused,
//                        unreachable, or not within 3 s)
//   SOCKET_OPT_CANCEL    a deadline passed, see above
//   SOCKET_FAIL          any other read or write error, the peer closing the
//                        connection, a malformed frame or a short control
//                        answer, or no socket at all
//   RAVIX_RECIPE_PARSER_FAIL / RAVIX_UNKNOW_VARIABLE_TYPE  from the recipes,
//                        a short set-up answer or data package included
//   ILLEGAL_PARAM        a payload too large for one frame (nothing is sent)
// link_intact_ is set on the exception when the connection is still usable:
// a set-up answer that arrived whole but does not fit the recipe (only that
// frame is dropped), and failures that sent nothing. Otherwise the bytes
// received so far are dropped, so a retry or a reconnect starts from fresh
// data.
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
  // success. Throws SOCKET_CONNECT_FAIL, with the socket dropped
  // (DISCONNECTED), when the socket cannot be opened or set up, `ip` does not
  // parse, or the connection is refused, unreachable or not established
  // within 3 s; the addition is the system's text ("Connection refused").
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
  // As above, waiting until `deadline` at most (and never past 1000 ms); a
  // deadline already passed still takes a package that is there at once.
  bool receiveData(RavixRecipeSharedPtr recipe, bool read_newest,
                   std::chrono::steady_clock::time_point deadline);
  // The state is not DISCONNECTED (STOPED counts as connected). Never throws.
  bool isConnected();
  // The state is STARTED. Never throws.
  bool isStarted();
  // A socket exists and bytes can be read from it without blocking. Throws
  // SOCKET_FAIL when the query fails.
  bool isReadAvailable();

 private:
  using Clock = std::chrono::steady_clock;

  // Frames `payload` as `cmd` and writes it by `deadline`.
  void sendAll(uint8_t cmd, const std::vector<uint8_t>& payload, Clock::time_point deadline);
  // Writes the frame in send_buffer_ whole by `deadline`.
  void writeFrame(Clock::time_point deadline);
  // Waits until the socket is readable or `deadline` passes, then reads what
  // is there into reader_. Returns only after bytes were read; a time-out
  // says "no `awaited` within `budget_ms` ms".
  void readSome(Clock::time_point deadline, const char* awaited, int64_t budget_ms);
  // `parser_func(frame)` is called for each awaited frame until `deadline`;
  // instantiated in RavixClient.cpp only.
  template <typename Parser>
  void receive(uint8_t target_type, Parser&& parser_func, bool read_newest, Clock::time_point deadline);
  void socketDisconnect();
  // The socket's descriptor; throws SOCKET_FAIL when there is no socket.
  int nativeSocket() const;

  boost::asio::io_context io_context_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_ptr_;
  RavixFrameReader reader_;           // received bytes not yet consumed
  std::vector<uint8_t> send_buffer_;  // the frame being written, reused
  ConnectionState connection_state = DISCONNECTED;
};

}  // namespace VANTIR
