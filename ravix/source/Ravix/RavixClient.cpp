#include "Ravix/RavixClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

#include "Common/Utils.h"
#include "Ravix/RavixRecipeInternal.h"
#include "VantirException.h"

namespace VANTIR {

namespace {

using Code = VantirException::Code;
using boost::asio::ip::tcp;

constexpr std::chrono::seconds kConnectTimeout{3};
constexpr int kReadTimeoutMs = 1000;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kHeaderSize = 3;
constexpr std::size_t kMaxPayload = 0xFFFF - kHeaderSize;

// Byte 3 of an answer frame: the first payload byte.
constexpr std::size_t kFirstPayloadByte = 3;
constexpr int kVersionAnswerLen = 3 + 16;

std::size_t frameLength(const std::vector<uint8_t>& buffer) {
  return static_cast<std::size_t>(buffer[0]) << 8 | buffer[1];
}

// The one-byte flag of a start, pause or version answer of `frame_len` bytes.
bool answerFlag(int frame_len, const std::vector<uint8_t>& buffer) {
  if (frame_len <= static_cast<int>(kFirstPayloadByte))
    throw VantirException(Code::SOCKET_FAIL, "answer too short");
  return buffer[kFirstPayloadByte] != 0;
}

std::vector<uint8_t> joinNames(const std::vector<std::string>& names, std::vector<uint8_t> prefix) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) prefix.push_back(',');
    prefix.insert(prefix.end(), names[i].begin(), names[i].end());
  }
  return prefix;
}

// The recipe as the client's own kind, or null for an empty pointer or a
// recipe the client did not create.
RavixRecipeInternal* internalOf(const RavixRecipeSharedPtr& recipe) {
  return dynamic_cast<RavixRecipeInternal*>(recipe.get());
}

}  // namespace

RavixClient::RavixClient() = default;
RavixClient::~RavixClient() = default;

void RavixClient::connect(const std::string& ip, int port) {
  recv_buffer_.clear();
  try {
    socket_ptr_ = std::make_unique<tcp::socket>(io_context_);
    resolver_ptr_ = std::make_unique<tcp::resolver>(io_context_);
    socket_ptr_->open(tcp::v4());
    socket_ptr_->set_option(tcp::no_delay(true));
    socket_ptr_->set_option(boost::asio::socket_base::reuse_address(true));
    socket_ptr_->set_option(boost::asio::socket_base::keep_alive(false));
    const int quickack = 1;
    if (::setsockopt(socket_ptr_->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quickack, sizeof(quickack)) !=
        0) {
      throw boost::system::system_error(errno, boost::system::system_category(), "set_option TCP_QUICKACK");
    }
    const tcp::endpoint endpoint(boost::asio::ip::make_address_v4(ip), static_cast<uint16_t>(port));

    bool completed = false;
    socket_ptr_->async_connect(endpoint, [this, &completed](const boost::system::error_code& error) {
      completed = true;
      if (!error) connection_state = CONNECTED;
    });
    io_context_.restart();
    io_context_.run_for(kConnectTimeout);
    if (!completed) {
      // Destroying the socket cancels the attempt; running the loop to the
      // end lets the cancelled handler finish before `completed` goes away.
      socket_ptr_.reset();
      io_context_.restart();
      io_context_.run();
    }
  } catch (const boost::system::system_error& error) {
    throw VantirException(Code::SOCKET_CONNECT_FAIL, error.what());
  }
}

void RavixClient::disconnect() {
  if (connection_state == STARTED) {
    try {
      pause();
    } catch (const VantirException&) {
      socketDisconnect();
      throw;
    }
  }
  socketDisconnect();
}

bool RavixClient::negotiateProtocolVersion(uint16_t version) {
  std::vector<uint8_t> payload;
  UTILS::EndianUtils::packTo(version, payload);
  sendAll(REQUEST_PROTOCOL_VERSION, payload);
  bool accepted = false;
  receive(
      REQUEST_PROTOCOL_VERSION,
      [&accepted](int frame_len, const std::vector<uint8_t>& buffer) {
        accepted = answerFlag(frame_len, buffer);
      },
      false);
  return accepted;
}

VersionInfo RavixClient::getControllerVersion() {
  sendAll(GET_VANTIR_CONTROL_VERSION, {});
  VersionInfo version(0, 0, 0, 0);
  receive(
      GET_VANTIR_CONTROL_VERSION,
      [&version](int frame_len, const std::vector<uint8_t>& buffer) {
        if (frame_len < kVersionAnswerLen)
          throw VantirException(Code::SOCKET_FAIL, "version answer too short");
        const uint8_t* bytes = buffer.data() + kFirstPayloadByte;
        version.major = UTILS::EndianUtils::decode<uint32_t>(bytes);
        version.minor = UTILS::EndianUtils::decode<uint32_t>(bytes + 4);
        version.bugfix = UTILS::EndianUtils::decode<uint32_t>(bytes + 8);
        version.build = UTILS::EndianUtils::decode<uint32_t>(bytes + 12);
      },
      false);
  return version;
}

RavixRecipeSharedPtr RavixClient::setupOutputRecipe(const std::vector<std::string>& recipe_list,
                                                    double frequency) {
  sendAll(CONTROL_PACKAGE_SETUP_OUTPUTS, joinNames(recipe_list, UTILS::EndianUtils::pack(frequency)));
  auto recipe = std::make_shared<RavixRecipeInternal>(recipe_list);
  receive(
      CONTROL_PACKAGE_SETUP_OUTPUTS,
      [&recipe](int frame_len, const std::vector<uint8_t>& buffer) {
        recipe->parserTypePackage(frame_len, buffer);
      },
      false);
  return recipe;
}

RavixRecipeSharedPtr RavixClient::setupInputRecipe(const std::vector<std::string>& recipe_list) {
  sendAll(CONTROL_PACKAGE_SETUP_INPUTS, joinNames(recipe_list, {}));
  auto recipe = std::make_shared<RavixRecipeInternal>(recipe_list);
  receive(
      CONTROL_PACKAGE_SETUP_INPUTS,
      [&recipe](int frame_len, const std::vector<uint8_t>& buffer) {
        recipe->parserTypePackage(frame_len, buffer);
      },
      false);
  return recipe;
}

bool RavixClient::start() {
  sendAll(CONTROL_PACKAGE_START, {});
  bool accepted = false;
  receive(
      CONTROL_PACKAGE_START,
      [&accepted](int frame_len, const std::vector<uint8_t>& buffer) {
        accepted = answerFlag(frame_len, buffer);
      },
      false);
  if (accepted) connection_state = STARTED;
  return accepted;
}

bool RavixClient::pause() {
  sendAll(CONTROL_PACKAGE_PAUSE, {});
  bool accepted = false;
  receive(
      CONTROL_PACKAGE_PAUSE,
      [&accepted](int frame_len, const std::vector<uint8_t>& buffer) {
        accepted = answerFlag(frame_len, buffer);
      },
      false);
  if (accepted) connection_state = STOPED;
  return accepted;
}

void RavixClient::send(RavixRecipeSharedPtr& recipe) {
  RavixRecipeInternal* internal = internalOf(recipe);
  if (internal == nullptr) throw VantirException(Code::RAVIX_RECIPE_PARSER_FAIL, "no recipe");
  sendAll(DATA_PACKAGE, internal->packToBytes());
}

int RavixClient::receiveData(const std::vector<RavixRecipeSharedPtr>& recipes, bool read_newest) {
  int result_id = -1;
  receive(
      DATA_PACKAGE,
      [&recipes, &result_id](int frame_len, const std::vector<uint8_t>& buffer) {
        if (frame_len <= static_cast<int>(kFirstPayloadByte)) {
          throw VantirException(Code::RAVIX_RECIPE_PARSER_FAIL, "data package too short");
        }
        const int id = buffer[kFirstPayloadByte];
        for (const RavixRecipeSharedPtr& recipe : recipes) {
          RavixRecipeInternal* internal = internalOf(recipe);
          if (internal == nullptr) break;
          if (internal->getID() == id) {
            internal->parserDataPackage(frame_len, buffer);
            result_id = id;
            break;
          }
        }
      },
      read_newest);
  return result_id;
}

bool RavixClient::receiveData(RavixRecipeSharedPtr recipe, bool read_newest) {
  RavixRecipeInternal* internal = internalOf(recipe);
  bool filled = false;
  receive(
      DATA_PACKAGE,
      [internal, &filled](int frame_len, const std::vector<uint8_t>& buffer) {
        if (frame_len <= static_cast<int>(kFirstPayloadByte)) {
          throw VantirException(Code::RAVIX_RECIPE_PARSER_FAIL, "data package too short");
        }
        if (internal != nullptr && internal->getID() == buffer[kFirstPayloadByte]) {
          internal->parserDataPackage(frame_len, buffer);
          filled = true;
        }
      },
      read_newest);
  return filled;
}

bool RavixClient::isConnected() { return connection_state != DISCONNECTED; }

bool RavixClient::isStarted() { return connection_state == STARTED; }

bool RavixClient::isReadAvailable() {
  if (!socket_ptr_) return false;
  boost::system::error_code error;
  const std::size_t readable = socket_ptr_->available(error);
  if (error) throw VantirException(Code::SOCKET_FAIL, error.message());
  return readable > 0;
}

void RavixClient::sendAll(uint8_t cmd, const std::vector<uint8_t>& payload) {
  if (!socket_ptr_) throw VantirException(Code::SOCKET_FAIL, "not connected");
  // A longer payload would not fit the 16-bit length field and would
  // desynchronise the stream, so it is refused rather than truncated.
  if (payload.size() > kMaxPayload)
    throw VantirException(Code::ILLEGAL_PARAM, "payload too large for one frame");
  const auto message_len = static_cast<uint16_t>(payload.size() + kHeaderSize);
  std::vector<uint8_t> frame;
  frame.reserve(message_len);
  frame.push_back(static_cast<uint8_t>(message_len >> 8));
  frame.push_back(static_cast<uint8_t>(message_len & 0xFF));
  frame.push_back(cmd);
  frame.insert(frame.end(), payload.begin(), payload.end());

  boost::system::error_code error;
  boost::asio::write(*socket_ptr_, boost::asio::buffer(frame), error);
  if (error == boost::asio::error::operation_aborted)
    throw VantirException(Code::SOCKET_OPT_CANCEL, error.message());
  if (error) throw VantirException(Code::SOCKET_FAIL, error.message());
}

int RavixClient::receiveToBuffer(int timeout_ms) {
  if (!socket_ptr_) throw VantirException(Code::SOCKET_FAIL, "not connected");
  std::array<uint8_t, kReadChunk> chunk;
  bool completed = false;
  boost::system::error_code result;
  std::size_t read_len = 0;
  socket_ptr_->async_read_some(boost::asio::buffer(chunk),
                               [&](const boost::system::error_code& error, std::size_t bytes) {
                                 completed = true;
                                 result = error;
                                 read_len = bytes;
                               });
  io_context_.restart();
  io_context_.run_for(std::chrono::milliseconds(timeout_ms));
  if (!completed) {
    // No data in time: drop the socket, which cancels the read, and let the
    // cancelled handler run before `chunk` goes away.
    socketDisconnect();
    io_context_.restart();
    io_context_.run();
    if (!result) return -1;  // the read completed in that instant; its bytes go with the socket
  }
  if (result == boost::asio::error::operation_aborted)
    throw VantirException(Code::SOCKET_OPT_CANCEL, result.message());
  if (result) throw VantirException(Code::SOCKET_FAIL, result.message());
  recv_buffer_.insert(recv_buffer_.end(), chunk.begin(),
                      chunk.begin() + static_cast<std::ptrdiff_t>(read_len));
  return static_cast<int>(read_len);
}

template <typename Parser>
void RavixClient::receive(uint8_t target_type, Parser&& parser_func, bool read_newest) {
  for (;;) {
    const int read_len = receiveToBuffer(kReadTimeoutMs);
    if (read_len <= 0 && recv_buffer_.size() <= kHeaderSize) return;
    // Hand over or drop every complete frame at the front of the buffer.
    while (recv_buffer_.size() >= kHeaderSize) {
      const std::size_t frame_len = frameLength(recv_buffer_);
      if (frame_len < kHeaderSize) {
        // The stream cannot be re-synchronised after a length below the
        // header's own size: nothing is consumed, so drop what is buffered.
        recv_buffer_.clear();
        throw VantirException(Code::SOCKET_FAIL, "malformed frame length " + std::to_string(frame_len));
      }
      if (frame_len > recv_buffer_.size()) break;
      if (recv_buffer_[2] != target_type) {
        recv_buffer_.erase(recv_buffer_.begin(),
                           recv_buffer_.begin() + static_cast<std::ptrdiff_t>(frame_len));
      } else {
        try {
          parser_func(static_cast<int>(frame_len), static_cast<const std::vector<uint8_t>&>(recv_buffer_));
        } catch (const VantirException&) {
          // The frame could not be used; drop it and what follows so that a
          // retry or a reconnect does not meet it again.
          recv_buffer_.clear();
          throw;
        }
        recv_buffer_.erase(recv_buffer_.begin(),
                           recv_buffer_.begin() + static_cast<std::ptrdiff_t>(frame_len));
        if (!read_newest) return;
        const bool next_is_complete_target =
            recv_buffer_.size() >= kHeaderSize && frameLength(recv_buffer_) >= kHeaderSize &&
            frameLength(recv_buffer_) <= recv_buffer_.size() && recv_buffer_[2] == target_type;
        if (!next_is_complete_target) return;
      }
      if (recv_buffer_.size() <= kHeaderSize) break;
    }
  }
}

void RavixClient::socketDisconnect() {
  socket_ptr_.reset();
  connection_state = DISCONNECTED;
}

}  // namespace VANTIR
