#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ravix/RavixClientInterface.h"
#include "Ravix/RavixFrame.h"
#include "Ravix/RavixRecipe.h"
#include "Vantir/VersionInfo.h"

namespace VANTIR {

// The protocol client behind RavixClientInterface, which forwards every call
// to it unchanged: the operations, and their contracts (threads, deadlines,
// errors, lifetimes), are documented there. This header names Boost.Asio and
// stays inside the library.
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
  bool receiveData(RavixRecipeSharedPtr recipe, bool read_newest,
                   std::chrono::steady_clock::time_point deadline);
  RavixClientInterface::ReceiveResult receiveDataOrWake(RavixRecipeSharedPtr recipe, bool read_newest,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::steady_clock::time_point wake_from);
  void wake();
  void clearWake();
  int packagesFilledByLastReceive() const { return last_filled_; }
  bool isConnected();
  bool isStarted();
  bool isReadAvailable();
  bool peerClosed();

 private:
  using Clock = std::chrono::steady_clock;

  // Frames `payload` as `cmd` and writes it by `deadline`. ILLEGAL_PARAM
  // (link_intact_) when the frame would exceed the length field.
  void sendAll(uint8_t cmd, const std::vector<uint8_t>& payload, Clock::time_point deadline);
  // Writes the frame in send_buffer_ whole by `deadline`; past it the socket
  // is dropped (part of the frame may be out) and SOCKET_OPT_CANCEL raised.
  // With Clock::time_point::max() the deadline is kAnswerTimeout after the
  // first wait for room, so that a write that does not wait reads no clock.
  void writeFrame(Clock::time_point deadline);
  // Waits until the socket is readable or `deadline` passes, then reads what
  // is there into reader_ and returns true. Past the deadline drops the
  // socket and raises SOCKET_OPT_CANCEL saying "no `awaited` within
  // `budget_ms` ms"; the peer's end of file or a read error is SOCKET_FAIL.
  // With `wake_from`, also watches the wake eventfd from that time on and
  // returns false, reading nothing, when it is readable and the socket is
  // not.
  bool readSome(Clock::time_point deadline, const char* awaited, int64_t budget_ms,
                const Clock::time_point* wake_from = nullptr);
  // Reads first, then hands the next frame of `target_type` to
  // `parser_func(frame)` and, with `read_newest`, each one complete right
  // behind it; other frames are dropped. A malformed length drops every
  // buffered byte and raises SOCKET_FAIL; a parser's exception drops them too
  // unless it carries link_intact_. A time-out says it waited `budget_ms`
  // (kAnswerTimeout's when not given). With `wake_from`, a wake ends the
  // wait as readSome describes: false, with no frame handed over; else true.
  // Instantiated in RavixClient.cpp only.
  template <typename Parser>
  void receive(uint8_t target_type, Parser&& parser_func, bool read_newest, Clock::time_point deadline);
  template <typename Parser>
  bool receive(uint8_t target_type, Parser&& parser_func, bool read_newest, Clock::time_point deadline,
               int64_t budget_ms, const Clock::time_point* wake_from = nullptr);
  // Drops the socket: DISCONNECTED. Buffered bytes stay until connect.
  void socketDisconnect();
  // The socket's descriptor; throws SOCKET_FAIL when there is no socket.
  int nativeSocket() const;

  boost::asio::io_context io_context_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_ptr_;
  RavixFrameReader reader_;           // received bytes not yet consumed
  std::vector<uint8_t> send_buffer_;  // the frame being written, reused
  ConnectionState connection_state = DISCONNECTED;
  // Data packages the last one-recipe receive parsed into its recipe.
  int last_filled_ = 0;
  // wake() signals the receiving thread through this eventfd, made with the
  // client and polled beside the socket by receiveDataOrWake; -1 when it
  // could not be made (wakes then go unseen and the receive is paced by the
  // stream alone). wake_pending_ lets later wakes skip the write.
  int wake_fd_ = -1;
  std::atomic<bool> wake_pending_{false};
};

}  // namespace VANTIR
