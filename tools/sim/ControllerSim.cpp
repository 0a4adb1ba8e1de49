#include "tools/sim/ControllerSim.h"

#include <time.h>

#include <array>
#include <boost/asio/write.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "Common/Utils.h"
#include "Ravix/RavixFrame.h"
#include "tools/sim/SimProtocol.h"

namespace ravix_sim {

namespace asio = boost::asio;
using asio::ip::tcp;
using VANTIR::makeFrame;
using VANTIR::RAVIX_MAX_PAYLOAD_SIZE;
using VANTIR::RavixFrame;
using VANTIR::RavixFrameReader;
using Clock = std::chrono::steady_clock;

namespace {

// Streams faster than this would only busy the machine; slower ones would
// overflow the timer arithmetic.
constexpr double kMaxStreamHz = 10000.0;
constexpr double kMinStreamHz = 0.01;
// A client that reads too slowly loses stream packages beyond this backlog,
// and is dropped when even answers pile up beyond the hard limit.
constexpr std::size_t kStreamBacklogLimit = 256 * 1024;
constexpr std::size_t kHardBacklogLimit = 16 * 1024 * 1024;
// A stream that falls this far behind its schedule (a machine that stopped
// us for a while) skips the missed packages instead of bursting them; short
// scheduling delays are caught up so that the rate holds on a busy machine.
constexpr auto kMaxStreamLag = std::chrono::milliseconds(500);
// Bounded by the system's limit on buffers per write (IOV_MAX).
constexpr std::size_t kMaxGatheredFrames = 64;
constexpr auto kRetryDelay = std::chrono::milliseconds(100);
constexpr long long kMaxCommandMs = 3600 * 1000;
// Longest text a "declare" may give a type: an answer must fit one frame.
constexpr std::size_t kMaxDeclaredText = 60000;

// The request kinds that "mute" can leave unanswered, by package type.
const std::map<std::string, uint8_t>& muteKinds() {
  static const std::map<std::string, uint8_t> kinds = {
      {"version", kRequestProtocolVersion},
      {"controller-version", kGetControllerVersion},
      {"setup-inputs", kSetupInputs},
      {"setup-outputs", kSetupOutputs},
      {"start", kStart},
      {"pause", kPause},
  };
  return kinds;
}

const char* muteKindName(uint8_t type) {
  for (const auto& kind : muteKinds()) {
    if (kind.second == type) return kind.first.c_str();
  }
  return "?";
}

// Every line goes out at once: tests read stdout through a pipe.
void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

long long monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

struct Recipe {
  uint8_t id = 0;
  std::vector<std::string> names;
  std::vector<Variable> variables;
  std::size_t wire_size = 0;  // bytes of the values in one data package
  double frequency = 0.0;     // requested by an output set-up
};

// A toggled variable's value in the next package: a bit flips, a word of
// bits flips every bit, an integer or double counts up by one.
RawValue nextToggled(VarType type, RawValue value) {
  switch (type) {
    case VarType::Bool:
      return value == 0 ? 1 : 0;
    case VarType::Uint32:
      return ~value & 0xFFFFFFFFu;
    case VarType::Int32:
      return (value + 1) & 0xFFFFFFFFu;
    case VarType::Double: {
      double number = 0;
      std::memcpy(&number, &value, sizeof number);
      number += 1.0;
      std::memcpy(&value, &number, sizeof value);
      return value;
    }
  }
  return value;
}

}  // namespace

// What outlives a single connection.
struct SimState {
  explicit SimState(SimOptions opts) : options(std::move(opts)) { output_values.fill(0); }

  // Recipe ids run 1..255 and wrap; 0 is never handed out.
  uint8_t nextRecipeId() {
    const uint8_t id = next_recipe_id;
    next_recipe_id = next_recipe_id == 255 ? 1 : static_cast<uint8_t>(next_recipe_id + 1);
    return id;
  }

  SimOptions options;
  std::array<RawValue, kSlotCount> output_values;  // set by "set", streamed to the client
  std::vector<Variable> toggled;                   // changed before every output package sent
  uint8_t next_recipe_id = 1;
  long long refuse_setups = 0;                  // input set-ups still to answer with "IN_USE"
  std::map<uint8_t, long long> muted;           // requests of a type still to leave unanswered
  std::map<std::string, std::string> declared;  // type text answered for a variable instead of its own
  long long chatter_ms = 0;                     // a text message every so many ms; 0 for none
  bool send_data = true;                        // the stream sends data packages
  uint8_t data_recipe_id = 0;                   // id carried by data packages; 0 for the recipe's own
  double trickle_bytes_per_s = 0.0;             // every byte sent paced at this rate; 0 for none
  unsigned long long outputs_sent = 0;
  unsigned long long inputs_received = 0;
  unsigned long long malformed = 0;
  unsigned long long connections = 0;
};

// One client connection: answers requests, streams output packages, decodes
// input packages. Kept alive by its pending handlers; closed at most once.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<SimState> state)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        stream_timer_(socket_.get_executor()),
        stall_timer_(socket_.get_executor()),
        chatter_timer_(socket_.get_executor()),
        trickle_timer_(socket_.get_executor()) {}

  void start() {
    readSome();
    startChatter();
  }

  // (Re)arms the text message timer from the current chatter setting.
  void startChatter() {
    const unsigned generation = ++chatter_generation_;
    chatter_timer_.cancel();
    if (closed_ || state_->chatter_ms <= 0) return;
    chatter_timer_.expires_after(std::chrono::milliseconds(state_->chatter_ms));
    chatter_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != self->chatter_generation_ || self->closed_) return;
      const std::string text = "chatter " + std::to_string(++self->chatter_count_);
      if (!self->stalled_) self->queueFrame(kTextMessage, std::vector<uint8_t>(text.begin(), text.end()));
      self->startChatter();
    });
  }

  // Picks up a changed trickle setting for what is queued.
  void retrickle() { writeNext(); }

  bool isOpen() const { return !closed_; }

  // Closes the socket, drops queued frames and timers, prints "disconnected".
  void close() {
    if (closed_) return;
    closed_ = true;
    ++stream_generation_;
    ++stall_generation_;
    ++chatter_generation_;
    stream_timer_.cancel();
    stall_timer_.cancel();
    chatter_timer_.cancel();
    trickle_timer_.cancel();
    // queue_ stays: a write in flight may still refer to its frames.
    boost::system::error_code ignored;  // the socket goes away either way
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    printLine("disconnected");
  }

  // Sends nothing and streams nothing for `duration`, then resumes.
  void stall(std::chrono::milliseconds duration) {
    stalled_ = true;
    stopStreamTimer();
    const unsigned generation = ++stall_generation_;
    stall_timer_.expires_after(duration);
    stall_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != self->stall_generation_ || self->closed_) return;
      self->stalled_ = false;
      self->writeNext();
      if (self->streaming_) self->startStreamTimer();
    });
  }

  // Queues one deliberately broken frame; false with `error` set when `kind`
  // is unknown or needs an output recipe that does not exist.
  bool sendMalformed(const std::string& kind, std::string& error) {
    if (kind == "short-length") {
      queueRaw({0x00, 0x02, kDataPackage}, false);
    } else if (kind == "short-data") {
      if (!output_) {
        error = "no output recipe";
        return false;
      }
      queueRaw(makeFrame(kDataPackage, {output_->id, 0, 0, 0, 0, 0}), false);
    } else if (kind == "garbage") {
      queueRaw(std::vector<uint8_t>(64, 0xFF), false);
    } else {
      error = "unknown malformed kind: " + kind;
      return false;
    }
    return true;
  }

 private:
  struct Outgoing {
    std::vector<uint8_t> bytes;
    bool stream;  // an output data package
  };

  void readSome() {
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
          if (self->closed_) return;
          if (ec) {
            self->close();
            return;
          }
          self->reader_.append(self->read_buffer_.data(), size);
          if (self->drainFrames()) self->readSome();
        });
  }

  // Handles every complete frame; false when the connection was closed.
  bool drainFrames() {
    RavixFrame frame;
    for (;;) {
      switch (reader_.next(frame)) {
        case RavixFrameReader::Status::NEED_MORE:
          return true;
        case RavixFrameReader::Status::LENGTH_TOO_SHORT:
        case RavixFrameReader::Status::LENGTH_TOO_LONG:
          ++state_->malformed;
          close();
          return false;
        case RavixFrameReader::Status::FRAME:
          handleFrame(frame.type(),
                      std::vector<uint8_t>(frame.payload(), frame.payload() + frame.payloadSize()));
          if (closed_) return false;
          break;
      }
    }
  }

  // A request whose payload cannot be what its type needs counts as
  // malformed and ends the connection.
  void rejectFrame() {
    ++state_->malformed;
    close();
  }

  // True when a request of `type` is to go unanswered ("mute"); says so.
  bool muted(uint8_t type) {
    const auto found = state_->muted.find(type);
    if (found == state_->muted.end() || found->second <= 0) return false;
    --found->second;
    printLine(std::string("muted ") + muteKindName(type));
    return true;
  }

  void handleFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    if (muted(type)) return;
    switch (type) {
      case kRequestProtocolVersion: {
        if (payload.size() < 2) return rejectFrame();
        const uint16_t version = VANTIR::UTILS::EndianUtils::decode<uint16_t>(payload.data());
        queueFrame(kRequestProtocolVersion, {static_cast<uint8_t>(version == 1 ? 1 : 0)});
        return;
      }
      case kGetControllerVersion: {
        std::vector<uint8_t> answer;
        for (uint32_t part : {3u, 1u, 0u, 0u}) VANTIR::UTILS::EndianUtils::packTo(part, answer);
        queueFrame(kGetControllerVersion, answer);
        return;
      }
      case kSetupOutputs:
        return handleSetup(Direction::Output, payload);
      case kSetupInputs:
        return handleSetup(Direction::Input, payload);
      case kStart:
        queueFrame(kStart, {1});
        streaming_ = true;
        printLine("started");
        if (!stalled_) startStreamTimer();
        return;
      case kPause:
        queueFrame(kPause, {1});
        streaming_ = false;
        stopStreamTimer();
        printLine("paused");
        return;
      case kDataPackage:
        return handleData(payload);
      default:
        return;  // text messages and unknown types carry nothing the controller acts on
    }
  }

  void handleSetup(Direction direction, const std::vector<uint8_t>& payload) {
    const bool output = direction == Direction::Output;
    Recipe recipe;
    std::size_t names_at = 0;
    if (output) {
      if (payload.size() < 8) return rejectFrame();
      recipe.frequency = VANTIR::UTILS::EndianUtils::decode<double>(payload.data());
      names_at = 8;
    }
    recipe.names = VANTIR::UTILS::StringUtils::splitString(
        std::string(payload.begin() + static_cast<std::ptrdiff_t>(names_at), payload.end()), ",");

    const bool refused = !output && state_->refuse_setups > 0;
    bool all_found = true;
    std::string types;
    for (std::size_t i = 0; i < recipe.names.size(); ++i) {
      const std::string& name = recipe.names[i];
      if (i > 0) types += ',';
      const std::optional<Variable> variable = findVariable(name, direction);
      const auto declared = state_->declared.find(name);
      if (refused) {
        types += "IN_USE";
      } else if (declared != state_->declared.end()) {
        types += declared->second;
      } else if (variable) {
        types += typeName(variable->type);
      } else {
        types += "NOT_FOUND";
      }
      if (variable) {
        recipe.variables.push_back(*variable);
        recipe.wire_size += wireSize(variable->type);
      } else {
        all_found = false;
      }
    }
    // A long list of unknown names can make the answer longer than any
    // frame; such a set-up cannot be answered.
    if (1 + types.size() > RAVIX_MAX_PAYLOAD_SIZE) return rejectFrame();

    if (refused) --state_->refuse_setups;
    recipe.id = state_->nextRecipeId();
    std::vector<uint8_t> answer;
    answer.reserve(1 + types.size());
    answer.push_back(recipe.id);
    answer.insert(answer.end(), types.begin(), types.end());
    queueFrame(output ? kSetupOutputs : kSetupInputs, answer);

    char line[160];
    if (output) {
      std::snprintf(line, sizeof line, "setup output id=%u names=%zu frequency=%g", recipe.id,
                    recipe.names.size(), recipe.frequency);
    } else {
      std::snprintf(line, sizeof line, "setup input id=%u names=%zu", recipe.id, recipe.names.size());
    }
    printLine(line);

    // Ids wrap, so a fresh id retires whatever recipe held it before.
    inputs_.erase(recipe.id);
    if (output) {
      if (all_found) {
        output_ = std::make_unique<Recipe>(std::move(recipe));
      } else {
        output_.reset();
      }
      if (streaming_ && !stalled_) startStreamTimer();
    } else if (all_found && !refused) {
      inputs_.emplace(recipe.id, std::move(recipe));
    }
  }

  void handleData(const std::vector<uint8_t>& payload) {
    if (payload.empty()) {
      ++state_->malformed;
      return;
    }
    const auto found = inputs_.find(payload[0]);
    if (found == inputs_.end()) return;  // not one of our input recipes
    const Recipe& recipe = found->second;
    if (payload.size() != 1 + recipe.wire_size) {
      ++state_->malformed;
      return;
    }
    ++state_->inputs_received;
    const long long received_us = monotonicMicros();
    std::vector<RawValue> values;
    values.reserve(recipe.variables.size());
    std::size_t offset = 1;
    for (const Variable& variable : recipe.variables) {
      values.push_back(decodeValue(variable.type, payload.data() + offset));
      offset += wireSize(variable.type);
    }
    if (!state_->options.print_inputs) return;
    const bool changed = !have_last_input_ || last_input_id_ != recipe.id || last_input_ != values;
    have_last_input_ = true;
    last_input_id_ = recipe.id;
    if (!changed) return;
    std::string line = "input t_us=" + std::to_string(received_us);
    for (std::size_t i = 0; i < values.size(); ++i) {
      line += ' ';
      line += recipe.names[i];
      line += '=';
      line += formatValue(recipe.variables[i].type, values[i]);
    }
    last_input_ = std::move(values);
    printLine(line);
  }

  double streamRate() const {
    const double wanted =
        state_->options.rate > 0.0 ? state_->options.rate : (output_ ? output_->frequency : 0.0);
    if (!std::isfinite(wanted) || wanted <= 0.0) return 0.0;
    return std::min(std::max(wanted, kMinStreamHz), kMaxStreamHz);
  }

  // Streams on an absolute schedule, tick k due at base + k periods, so
  // timer latency never accumulates into drift.
  void startStreamTimer() {
    stopStreamTimer();
    const double rate = streamRate();
    if (!output_ || rate <= 0.0) return;
    period_ns_ = 1e9 / rate;
    stream_base_ = Clock::now();
    tick_ = 1;
    armStreamTimer(stream_generation_);
  }

  void stopStreamTimer() {
    ++stream_generation_;
    stream_timer_.cancel();
  }

  Clock::time_point tickTime(unsigned long long tick) const {
    return stream_base_ + std::chrono::nanoseconds(static_cast<long long>(std::llround(tick * period_ns_)));
  }

  void armStreamTimer(unsigned generation) {
    stream_timer_.expires_at(tickTime(tick_));
    stream_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != self->stream_generation_ || self->closed_) return;
      self->onStreamTick(generation);
    });
  }

  void onStreamTick(unsigned generation) {
    if (!output_ || !streaming_ || stalled_) return;
    sendOutputPackage();
    if (closed_) return;
    ++tick_;
    const auto now = Clock::now();
    if (now - tickTime(tick_) > kMaxStreamLag) {
      stream_base_ = now;
      tick_ = 1;
    }
    armStreamTimer(generation);
  }

  void sendOutputPackage() {
    if (queued_bytes_ > kStreamBacklogLimit) return;  // the client is not keeping up
    if (!state_->send_data) return;
    for (const Variable& variable : state_->toggled) {
      RawValue& value = state_->output_values[static_cast<std::size_t>(variable.slot)];
      value = nextToggled(variable.type, value);
    }
    std::vector<uint8_t> payload;
    payload.reserve(1 + output_->wire_size);
    payload.push_back(state_->data_recipe_id != 0 ? state_->data_recipe_id : output_->id);
    for (const Variable& variable : output_->variables) {
      encodeValue(variable.type, state_->output_values[static_cast<std::size_t>(variable.slot)], payload);
    }
    queueRaw(makeFrame(kDataPackage, payload), true);
  }

  void queueFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    queueRaw(makeFrame(type, payload), false);
  }

  void queueRaw(std::vector<uint8_t> bytes, bool stream) {
    if (closed_) return;
    if (queued_bytes_ + bytes.size() > kHardBacklogLimit) {
      std::fprintf(stderr, "client does not read; dropping it\n");
      close();
      return;
    }
    queued_bytes_ += bytes.size();
    queue_.push_back(Outgoing{std::move(bytes), stream});
    writeNext();
  }

  // Writes everything queued in one gathered write, so a loaded machine
  // catching up on the stream makes one system call, not one per frame. With
  // a trickle rate set, writes one byte at a time at that rate instead.
  void writeNext() {
    if (writing_ != 0 || trickling_ || stalled_ || closed_ || queue_.empty()) return;
    if (state_->trickle_bytes_per_s > 0.0) return trickleNext();
    std::vector<asio::const_buffer> buffers;
    for (const Outgoing& frame : queue_) {
      if (buffers.size() == kMaxGatheredFrames) break;
      buffers.push_back(asio::buffer(frame.bytes) + (buffers.empty() ? front_sent_ : 0));
    }
    writing_ = buffers.size();
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        const std::size_t written = self->writing_;
                        self->writing_ = 0;
                        if (self->closed_) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        for (std::size_t i = 0; i < written; ++i) self->popFront();
                        self->writeNext();
                      });
  }

  void trickleNext() {
    trickling_ = true;
    asio::async_write(
        socket_, asio::buffer(queue_.front().bytes.data() + front_sent_, 1),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (self->closed_) return;
          if (ec) {
            self->close();
            return;
          }
          if (++self->front_sent_ == self->queue_.front().bytes.size()) self->popFront();
          const double rate = std::max(self->state_->trickle_bytes_per_s, kMinStreamHz);
          self->trickle_timer_.expires_after(std::chrono::nanoseconds(static_cast<long long>(1e9 / rate)));
          self->trickle_timer_.async_wait([self](const boost::system::error_code& wait_ec) {
            self->trickling_ = false;
            if (!wait_ec && !self->closed_) self->writeNext();
          });
        });
  }

  void popFront() {
    if (queue_.front().stream) ++state_->outputs_sent;
    queued_bytes_ -= queue_.front().bytes.size();
    queue_.pop_front();
    front_sent_ = 0;
  }

  tcp::socket socket_;
  std::shared_ptr<SimState> state_;
  std::array<uint8_t, 4096> read_buffer_{};
  RavixFrameReader reader_;
  std::deque<Outgoing> queue_;  // the first writing_ frames are being written
  std::size_t queued_bytes_ = 0;
  std::size_t writing_ = 0;
  std::size_t front_sent_ = 0;  // bytes of the front frame already written (trickle)
  bool trickling_ = false;      // a trickled byte or its pause is under way
  bool closed_ = false;

  std::map<uint8_t, Recipe> inputs_;  // input recipes by id
  std::unique_ptr<Recipe> output_;    // the last output recipe, when every name was known

  bool streaming_ = false;  // between start and pause
  bool stalled_ = false;
  asio::steady_timer stream_timer_;
  unsigned stream_generation_ = 0;  // bumped to disown pending stream waits
  Clock::time_point stream_base_;
  unsigned long long tick_ = 0;
  double period_ns_ = 0.0;
  asio::steady_timer stall_timer_;
  unsigned stall_generation_ = 0;
  asio::steady_timer chatter_timer_;
  unsigned chatter_generation_ = 0;
  unsigned long long chatter_count_ = 0;
  asio::steady_timer trickle_timer_;

  bool have_last_input_ = false;
  uint8_t last_input_id_ = 0;
  std::vector<RawValue> last_input_;  // values of the last printed input package
};

namespace {

bool parseMillis(const std::string& text, std::chrono::milliseconds& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long long ms = std::stoll(text);
  if (ms > kMaxCommandMs) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

ControllerSim::ControllerSim(asio::io_context& io, SimOptions options)
    : io_(io), state_(std::make_shared<SimState>(std::move(options))), acceptor_(io), listen_timer_(io) {}

ControllerSim::~ControllerSim() = default;

tcp::endpoint ControllerSim::listen() {
  endpoint_ = tcp::endpoint(asio::ip::make_address(state_->options.address), state_->options.port);
  openAcceptor();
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
      const unsigned retry = ++listen_generation_;
      listen_timer_.expires_after(kRetryDelay);
      listen_timer_.async_wait([this, retry](const boost::system::error_code& wait_ec) {
        if (!wait_ec && retry == listen_generation_ && acceptor_.is_open()) accept();
      });
      return;
    }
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
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) return true;
  const std::string& verb = words[0];
  std::string error;
  std::chrono::milliseconds ms{};
  const bool connected = client_ && client_->isOpen();

  if (verb == "set") {
    std::optional<Variable> variable;
    RawValue value = 0;
    if (words.size() != 3) {
      error = "usage: set NAME VALUE";
    } else if (!(variable = findVariable(words[1], Direction::Output))) {
      error = "unknown output variable: " + words[1];
    } else if (!parseValue(variable->type, words[2], value)) {
      error = std::string("bad ") + typeName(variable->type) + " value: " + words[2];
    } else {
      state_->output_values[static_cast<std::size_t>(variable->slot)] = value;
    }
  } else if (verb == "toggle") {
    std::optional<Variable> variable;
    if (words.size() == 2 && words[1] == "off") {
      state_->toggled.clear();
    } else if (words.size() != 2) {
      error = "usage: toggle NAME | toggle off";
    } else if (!(variable = findVariable(words[1], Direction::Output))) {
      error = "unknown output variable: " + words[1];
    } else {
      state_->toggled.push_back(*variable);
    }
  } else if (verb == "close") {
    if (words.size() != 1) {
      error = "usage: close";
    } else {
      closeClient();
    }
  } else if (verb == "stall") {
    if (words.size() != 2 || !parseMillis(words[1], ms)) {
      error = "usage: stall MS";
    } else if (!connected) {
      error = "no client connected";
    } else {
      client_->stall(ms);
    }
  } else if (verb == "refuse") {
    if (words.size() != 2 || !parseMillis(words[1], ms)) {
      error = "usage: refuse MS";
    } else {
      refuse(ms);
    }
  } else if (verb == "refuse-setup") {
    if (words.size() != 2 || words[1].size() > 9 ||
        words[1].find_first_not_of("0123456789") != std::string::npos) {
      error = "usage: refuse-setup N";
    } else {
      state_->refuse_setups = std::stoll(words[1]);
    }
  } else if (verb == "mute") {
    const auto kind = words.size() == 3 ? muteKinds().find(words[1]) : muteKinds().end();
    if (kind == muteKinds().end() || words[2].size() > 9 ||
        words[2].find_first_not_of("0123456789") != std::string::npos) {
      error = "usage: mute version|controller-version|setup-inputs|setup-outputs|start|pause N";
    } else {
      state_->muted[kind->second] = std::stoll(words[2]);
    }
  } else if (verb == "chatter") {
    if (words.size() != 2 || !parseMillis(words[1], ms)) {
      error = "usage: chatter MS";
    } else {
      state_->chatter_ms = ms.count();
      if (connected) client_->startChatter();
    }
  } else if (verb == "data") {
    if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
      error = "usage: data on|off";
    } else {
      state_->send_data = words[1] == "on";
    }
  } else if (verb == "recipe-id") {
    if (words.size() != 2 || words[1].size() > 3 ||
        words[1].find_first_not_of("0123456789") != std::string::npos || std::stoi(words[1]) > 255) {
      error = "usage: recipe-id N (0..255)";
    } else {
      state_->data_recipe_id = static_cast<uint8_t>(std::stoi(words[1]));
    }
  } else if (verb == "trickle") {
    char* end = nullptr;
    const double rate = words.size() == 2 ? std::strtod(words[1].c_str(), &end) : -1.0;
    if (words.size() != 2 || *end != '\0' || !std::isfinite(rate) || rate < 0.0) {
      error = "usage: trickle BYTES_PER_S";
    } else {
      state_->trickle_bytes_per_s = rate;
      if (connected) client_->retrickle();
    }
  } else if (verb == "declare") {
    std::string text;
    long long repeat = 1;
    if (words.size() == 4 &&
        (words[3].size() > 6 || words[3].find_first_not_of("0123456789") != std::string::npos)) {
      repeat = -1;
    } else if (words.size() == 4) {
      repeat = std::stoll(words[3]);
    }
    if (words.size() < 2 || words.size() > 4 || repeat < 0 ||
        (words.size() >= 3 && !unescapeText(words[2], text)) ||
        text.size() * static_cast<std::size_t>(repeat) > kMaxDeclaredText) {
      error = "usage: declare NAME [TYPE_TEXT [REPEAT]]";
    } else if (words.size() == 2) {
      state_->declared.erase(words[1]);
    } else {
      std::string repeated;
      for (long long i = 0; i < repeat; ++i) repeated += text;
      state_->declared[words[1]] = repeated;
    }
  } else if (verb == "malformed") {
    if (words.size() != 2) {
      error = "usage: malformed short-length|short-data|garbage";
    } else if (!connected) {
      error = "no client connected";
    } else {
      client_->sendMalformed(words[1], error);
    }
  } else if (verb == "stats") {
    if (words.size() != 1) {
      error = "usage: stats";
    } else {
      printLine("stats outputs_sent=" + std::to_string(state_->outputs_sent) + " inputs_received=" +
                std::to_string(state_->inputs_received) + " malformed=" + std::to_string(state_->malformed) +
                " connections=" + std::to_string(state_->connections));
    }
  } else if (verb == "quit") {
    printLine("ok quit");
    shutdown();
    return false;
  } else {
    error = "unknown command: " + verb;
  }

  printLine(error.empty() ? "ok " + verb : "error " + error);
  return true;
}

void ControllerSim::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  closeClient();
  ++listen_generation_;
  listen_timer_.cancel();
  boost::system::error_code ignored;  // the process is about to end
  acceptor_.close(ignored);
  io_.stop();
}

}  // namespace ravix_sim
