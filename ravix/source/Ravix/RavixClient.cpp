#include "Ravix/RavixClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "Common/Utils.h"
#include "Ravix/RavixRecipeInternal.h"
#include "VantirException.h"

namespace VANTIR {

namespace {

using Code = VantirException::Code;
using boost::asio::ip::tcp;

constexpr std::chrono::seconds kConnectTimeout{3};
// One deadline for each request (its write and its answer together), each
// receive's data package and each data package's write, however the bytes
// arrive.
constexpr std::chrono::milliseconds kAnswerTimeout{1000};
constexpr std::size_t kReadChunk = 4096;

// Byte 3 of an answer frame: the first payload byte.
constexpr std::size_t kFirstPayloadByte = 3;
constexpr std::size_t kVersionAnswerLen = 3 + 16;

// The one-byte flag of a start, pause or version answer.
bool answerFlag(const RavixFrame& frame) {
  if (frame.size <= kFirstPayloadByte) throw VantirException(Code::SOCKET_FAIL, "answer too short");
  return frame.data[kFirstPayloadByte] != 0;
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
  return recipe ? recipe->asInternal() : nullptr;
}

// Parses a set-up answer into `recipe`. The frame arrived whole and has been
// consumed, so a refusal leaves the stream in step: the connection stays
// usable and a retry reads the controller's next answer.
void parseSetupAnswer(RavixRecipeInternal& recipe, const RavixFrame& frame) {
  try {
    recipe.parserTypePackage(frame.data, frame.size);
  } catch (VantirException& e) {
    e.link_intact_ = true;
    throw;
  }
}

std::string systemText(int error) { return std::system_category().message(error); }

int millisUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The deadline of an operation that starts now.
std::chrono::steady_clock::time_point deadlineFromNow() {
  return std::chrono::steady_clock::now() + kAnswerTimeout;
}

}  // namespace

RavixClient::RavixClient() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RavixClient::~RavixClient() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RavixClient::wake() {
  // Only the first wake since the last clearWake writes: a flood of wakes
  // costs the waking threads an exchange each, not a system call.
  if (wake_pending_.exchange(true) || wake_fd_ < 0) return;
  const uint64_t one = 1;
  // The counter cannot overflow from one write per clearWake; a failed write
  // leaves the wake to the next package.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void RavixClient::clearWake() {
  // The eventfd is read before the flag is cleared: a wake() that finds the
  // flag set has its change in what the caller reads next, and one that finds
  // it clear writes again after this read, so no wake is lost.
  if (wake_fd_ >= 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_fd_, &count, sizeof count);
  }
  wake_pending_.store(false);
}

void RavixClient::connect(const std::string& ip, int port) {
  reader_.clear();
  try {
    socket_ptr_ = std::make_unique<tcp::socket>(io_context_);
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
    boost::system::error_code result;
    socket_ptr_->async_connect(endpoint, [&completed, &result](const boost::system::error_code& error) {
      completed = true;
      result = error;
    });
    io_context_.restart();
    io_context_.run_for(kConnectTimeout);
    if (!completed) {
      // Destroying the socket cancels the attempt; running the loop to the
      // end lets the cancelled handler finish before `completed` goes away.
      socketDisconnect();
      io_context_.restart();
      io_context_.run();
      throw VantirException(Code::SOCKET_CONNECT_FAIL, "connection not established within 3 s");
    }
    if (result) {
      socketDisconnect();
      throw VantirException(Code::SOCKET_CONNECT_FAIL, result.message());
    }
    connection_state = CONNECTED;
  } catch (const boost::system::system_error& error) {
    socketDisconnect();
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
  const Clock::time_point deadline = deadlineFromNow();
  sendAll(REQUEST_PROTOCOL_VERSION, payload, deadline);
  bool accepted = false;
  receive(
      REQUEST_PROTOCOL_VERSION, [&accepted](const RavixFrame& frame) { accepted = answerFlag(frame); }, false,
      deadline);
  return accepted;
}

VersionInfo RavixClient::getControllerVersion() {
  const Clock::time_point deadline = deadlineFromNow();
  sendAll(GET_VANTIR_CONTROL_VERSION, {}, deadline);
  VersionInfo version(0, 0, 0, 0);
  receive(
      GET_VANTIR_CONTROL_VERSION,
      [&version](const RavixFrame& frame) {
        if (frame.size < kVersionAnswerLen)
          throw VantirException(Code::SOCKET_FAIL, "version answer too short");
        const uint8_t* bytes = frame.data + kFirstPayloadByte;
        version.major = UTILS::EndianUtils::decode<uint32_t>(bytes);
        version.minor = UTILS::EndianUtils::decode<uint32_t>(bytes + 4);
        version.bugfix = UTILS::EndianUtils::decode<uint32_t>(bytes + 8);
        version.build = UTILS::EndianUtils::decode<uint32_t>(bytes + 12);
      },
      false, deadline);
  return version;
}

RavixRecipeSharedPtr RavixClient::setupOutputRecipe(const std::vector<std::string>& recipe_list,
                                                    double frequency) {
  const Clock::time_point deadline = deadlineFromNow();
  sendAll(CONTROL_PACKAGE_SETUP_OUTPUTS, joinNames(recipe_list, UTILS::EndianUtils::pack(frequency)),
          deadline);
  auto recipe = std::make_shared<RavixRecipeInternal>(recipe_list);
  receive(
      CONTROL_PACKAGE_SETUP_OUTPUTS, [&recipe](const RavixFrame& frame) { parseSetupAnswer(*recipe, frame); },
      false, deadline);
  return recipe;
}

RavixRecipeSharedPtr RavixClient::setupInputRecipe(const std::vector<std::string>& recipe_list) {
  const Clock::time_point deadline = deadlineFromNow();
  sendAll(CONTROL_PACKAGE_SETUP_INPUTS, joinNames(recipe_list, {}), deadline);
  auto recipe = std::make_shared<RavixRecipeInternal>(recipe_list);
  receive(
      CONTROL_PACKAGE_SETUP_INPUTS, [&recipe](const RavixFrame& frame) { parseSetupAnswer(*recipe, frame); },
      false, deadline);
  return recipe;
}

bool RavixClient::start() {
  const Clock::time_point deadline = deadlineFromNow();
  sendAll(CONTROL_PACKAGE_START, {}, deadline);
  bool accepted = false;
  receive(
      CONTROL_PACKAGE_START, [&accepted](const RavixFrame& frame) { accepted = answerFlag(frame); }, false,
      deadline);
  if (accepted) connection_state = STARTED;
  return accepted;
}

bool RavixClient::pause() {
  const Clock::time_point deadline = deadlineFromNow();
  sendAll(CONTROL_PACKAGE_PAUSE, {}, deadline);
  bool accepted = false;
  receive(
      CONTROL_PACKAGE_PAUSE, [&accepted](const RavixFrame& frame) { accepted = answerFlag(frame); }, false,
      deadline);
  if (accepted) connection_state = STOPED;
  return accepted;
}

void RavixClient::send(RavixRecipeSharedPtr& recipe) {
  RavixRecipeInternal* internal = internalOf(recipe);
  if (internal == nullptr) {
    VantirException e(Code::RAVIX_RECIPE_PARSER_FAIL, "no recipe");
    e.link_intact_ = true;
    throw e;
  }
  nativeSocket();  // fails before packing when there is no socket
  // Packed straight behind the header in the reused buffer: no copy per send.
  send_buffer_.clear();
  const std::size_t start = beginFrame(DATA_PACKAGE, send_buffer_);
  try {
    internal->packTo(send_buffer_);
    endFrame(send_buffer_, start);
  } catch (VantirException& e) {
    e.link_intact_ = true;  // nothing was sent
    throw;
  }
  writeFrame(Clock::time_point::max());
}

int RavixClient::receiveData(const std::vector<RavixRecipeSharedPtr>& recipes, bool read_newest) {
  int result_id = -1;
  receive(
      DATA_PACKAGE,
      [&recipes, &result_id](const RavixFrame& frame) {
        if (frame.size <= kFirstPayloadByte) {
          throw VantirException(Code::RAVIX_RECIPE_PARSER_FAIL, "data package too short");
        }
        const int id = frame.data[kFirstPayloadByte];
        for (const RavixRecipeSharedPtr& recipe : recipes) {
          RavixRecipeInternal* internal = internalOf(recipe);
          if (internal == nullptr) break;
          if (internal->getID() == id) {
            internal->parserDataPackage(frame.data, frame.size);
            result_id = id;
            break;
          }
        }
      },
      read_newest, deadlineFromNow());
  return result_id;
}

bool RavixClient::receiveData(RavixRecipeSharedPtr recipe, bool read_newest) {
  return receiveData(std::move(recipe), read_newest, deadlineFromNow());
}

bool RavixClient::receiveData(RavixRecipeSharedPtr recipe, bool read_newest, Clock::time_point deadline) {
  // One clock read gives the deadline and what a time-out says was waited.
  const Clock::time_point now = Clock::now();
  deadline = std::min(deadline, now + kAnswerTimeout);
  const int64_t budget_ms =
      std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
  RavixRecipeInternal* internal = internalOf(recipe);
  int filled = 0;
  last_filled_ = 0;
  receive(
      DATA_PACKAGE,
      [internal, &filled](const RavixFrame& frame) {
        if (frame.size <= kFirstPayloadByte) {
          throw VantirException(Code::RAVIX_RECIPE_PARSER_FAIL, "data package too short");
        }
        if (internal != nullptr && internal->getID() == frame.data[kFirstPayloadByte]) {
          internal->parserDataPackage(frame.data, frame.size);
          ++filled;
        }
      },
      read_newest, deadline, budget_ms);
  last_filled_ = filled;
  return filled > 0;
}

RavixClientInterface::ReceiveResult RavixClient::receiveDataOrWake(RavixRecipeSharedPtr recipe,
                                                                   bool read_newest,
                                                                   Clock::time_point deadline,
                                                                   Clock::time_point wake_from) {
  const Clock::time_point now = Clock::now();
  deadline = std::min(deadline, now + kAnswerTimeout);
  const int64_t budget_ms =
      std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
  RavixRecipeInternal* internal = internalOf(recipe);
  int filled = 0;
  last_filled_ = 0;
  const bool received = receive(
      DATA_PACKAGE,
      [internal, &filled](const RavixFrame& frame) {
        if (frame.size <= kFirstPayloadByte) {
          throw VantirException(Code::RAVIX_RECIPE_PARSER_FAIL, "data package too short");
        }
        if (internal != nullptr && internal->getID() == frame.data[kFirstPayloadByte]) {
          internal->parserDataPackage(frame.data, frame.size);
          ++filled;
        }
      },
      read_newest, deadline, budget_ms, &wake_from);
  last_filled_ = filled;
  using Result = RavixClientInterface::ReceiveResult;
  if (!received) return Result::kWoken;
  return filled > 0 ? Result::kFilled : Result::kOther;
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

bool RavixClient::peerClosed() {
  if (!socket_ptr_ || !socket_ptr_->is_open()) return false;
  pollfd entry{socket_ptr_->native_handle(), POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
  socketDisconnect();
  return true;
}

void RavixClient::sendAll(uint8_t cmd, const std::vector<uint8_t>& payload, Clock::time_point deadline) {
  nativeSocket();  // fails when there is no socket
  send_buffer_.clear();
  const std::size_t start = beginFrame(cmd, send_buffer_);
  send_buffer_.insert(send_buffer_.end(), payload.begin(), payload.end());
  try {
    // A longer payload would not fit the 16-bit length field and would
    // desynchronise the stream, so it is refused rather than truncated.
    endFrame(send_buffer_, start);
  } catch (VantirException& e) {
    e.link_intact_ = true;
    throw;
  }
  writeFrame(deadline);
}

void RavixClient::writeFrame(Clock::time_point deadline) {
  const int fd = nativeSocket();
  std::size_t written = 0;
  while (written < send_buffer_.size()) {
    const ssize_t count =
        ::send(fd, send_buffer_.data() + written, send_buffer_.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw VantirException(Code::SOCKET_FAIL, systemText(errno));
    // The controller does not read: wait for room, but not past the deadline.
    if (deadline == Clock::time_point::max()) deadline = deadlineFromNow();
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, millisUntil(deadline));
    if (ready < 0 && errno != EINTR) throw VantirException(Code::SOCKET_FAIL, systemText(errno));
    if (ready == 0 && Clock::now() >= deadline) {
      // Part of the frame may be out: the stream cannot be continued.
      socketDisconnect();
      throw VantirException(Code::SOCKET_OPT_CANCEL, "frame not written within 1000 ms");
    }
  }
}

bool RavixClient::readSome(Clock::time_point deadline, const char* awaited, int64_t budget_ms,
                           const Clock::time_point* wake_from) {
  const int fd = nativeSocket();
  for (;;) {
    // Waiting for readability first costs one call and spares a read that
    // finds nothing; the deadline is the whole wait's, not this read's. A
    // wake is watched only from `wake_from` on, so the wait wakes up then to
    // start watching it: ppoll, because that can be a fraction of a
    // millisecond away.
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    nfds_t watched = 1;
    int ready = 0;
    if (wake_from != nullptr && wake_fd_ >= 0) {
      const Clock::time_point now = Clock::now();
      Clock::time_point until = deadline;
      if (now >= *wake_from) {
        watched = 2;
      } else {
        until = std::min(deadline, *wake_from);
      }
      const auto left = std::max(Clock::duration::zero(), until - now);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      ready = ::ppoll(entries, watched, &timeout, nullptr);
    } else {
      ready = ::poll(entries, 1, millisUntil(deadline));
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw VantirException(Code::SOCKET_FAIL, systemText(errno));
    }
    if (ready == 0 || entries[0].revents == 0) {
      if (watched == 2 && (entries[1].revents & POLLIN) != 0) return false;
      if (Clock::now() < deadline) continue;
      socketDisconnect();
      throw VantirException(Code::SOCKET_OPT_CANCEL,
                            std::string("no ") + awaited + " within " + std::to_string(budget_ms) + " ms");
    }
    const ssize_t count = ::recv(fd, reader_.prepare(kReadChunk), kReadChunk, MSG_DONTWAIT);
    if (count > 0) {
      reader_.commit(static_cast<std::size_t>(count));
      return true;
    }
    if (count == 0) throw VantirException(Code::SOCKET_FAIL, "End of file");
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw VantirException(Code::SOCKET_FAIL, systemText(errno));
    }
  }
}

template <typename Parser>
void RavixClient::receive(uint8_t target_type, Parser&& parser_func, bool read_newest,
                          Clock::time_point deadline) {
  // A request's whole budget, its write included.
  receive(target_type, std::forward<Parser>(parser_func), read_newest, deadline, kAnswerTimeout.count());
}

template <typename Parser>
bool RavixClient::receive(uint8_t target_type, Parser&& parser_func, bool read_newest,
                          Clock::time_point deadline, int64_t budget_ms, const Clock::time_point* wake_from) {
  const char* awaited = target_type == DATA_PACKAGE ? "data package" : "answer";
  // Every receive starts with a read, so a caller paced by the stream waits
  // for the controller's next data.
  if (!readSome(deadline, awaited, budget_ms, wake_from)) return false;
  for (;;) {
    RavixFrame frame;
    const RavixFrameReader::Status status = reader_.next(frame);
    if (status == RavixFrameReader::Status::NEED_MORE) {
      // A wake here leaves the frame read so far buffered for the next receive.
      if (!readSome(deadline, awaited, budget_ms, wake_from)) return false;
      continue;
    }
    if (status != RavixFrameReader::Status::FRAME) {
      // No way to find the next frame after a broken length: drop everything.
      reader_.clear();
      throw VantirException(Code::SOCKET_FAIL, "malformed frame length " + std::to_string(frame.size));
    }
    if (frame.type() != target_type) continue;  // text messages and other frames are not awaited
    try {
      parser_func(frame);
    } catch (const VantirException& e) {
      // A frame that could not be used: drop what follows too, unless the
      // stream is known to be in step.
      if (!e.link_intact_) reader_.clear();
      throw;
    }
    if (!read_newest) return true;
    RavixFrame following;
    if (reader_.peek(following) != RavixFrameReader::Status::FRAME || following.type() != target_type)
      return true;
  }
}

void RavixClient::socketDisconnect() {
  socket_ptr_.reset();
  connection_state = DISCONNECTED;
}

int RavixClient::nativeSocket() const {
  if (!socket_ptr_ || !socket_ptr_->is_open()) throw VantirException(Code::SOCKET_FAIL, "not connected");
  return socket_ptr_->native_handle();
}

}  // namespace VANTIR
