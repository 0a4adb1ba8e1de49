#include "tools/sim/SimSession.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "Common/Utils.h"
#include "tools/sim/SimDemo.h"

namespace fieldbus {

namespace ravix_sim {

namespace asio = boost::asio;
using asio::ip::tcp;
using VANTIR::makeFrame;
using VANTIR::RAVIX_MAX_PAYLOAD_SIZE;
using VANTIR::RavixFrame;
using VANTIR::RavixFrameReader;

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

// When an input package arrived, for the printed line.
long long monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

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

Session::Session(tcp::socket socket, std::shared_ptr<SimState> state)
    : socket_(std::move(socket)),
      state_(std::move(state)),
      stream_timer_(socket_.get_executor()),
      stall_timer_(socket_.get_executor()),
      chatter_timer_(socket_.get_executor()),
      trickle_timer_(socket_.get_executor()) {}

void Session::start() {
  readSome();
  startChatter();
}

void Session::retrickle() { writeNext(); }

void Session::startChatter() {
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

void Session::close() {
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

void Session::stall(std::chrono::milliseconds duration) {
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

bool Session::sendMalformed(const std::string& kind, std::string& error) {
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

void Session::readSome() {
  socket_.async_read_some(asio::buffer(read_buffer_),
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
bool Session::drainFrames() {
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
void Session::rejectFrame() {
  ++state_->malformed;
  close();
}

// True when a request of `type` is to go unanswered ("mute"); says so.
bool Session::muted(uint8_t type) {
  const auto found = state_->muted.find(type);
  if (found == state_->muted.end() || found->second <= 0) return false;
  --found->second;
  printLine(std::string("muted ") + muteKindName(type));
  return true;
}

void Session::handleFrame(uint8_t type, const std::vector<uint8_t>& payload) {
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

void Session::handleSetup(Direction direction, const std::vector<uint8_t>& payload) {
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

void Session::handleData(const std::vector<uint8_t>& payload) {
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

double Session::streamRate() const {
  const double wanted =
      state_->options.rate > 0.0 ? state_->options.rate : (output_ ? output_->frequency : 0.0);
  if (!std::isfinite(wanted) || wanted <= 0.0) return 0.0;
  return std::min(std::max(wanted, kMinStreamHz), kMaxStreamHz);
}

// Streams on an absolute schedule, tick k due at base + k periods, so
// timer latency never accumulates into drift.
void Session::startStreamTimer() {
  stopStreamTimer();
  const double rate = streamRate();
  if (!output_ || rate <= 0.0) return;
  period_ns_ = 1e9 / rate;
  stream_base_ = Clock::now();
  tick_ = 1;
  armStreamTimer(stream_generation_);
}

void Session::stopStreamTimer() {
  ++stream_generation_;
  stream_timer_.cancel();
}

Session::Clock::time_point Session::tickTime(unsigned long long tick) const {
  return stream_base_ + std::chrono::nanoseconds(static_cast<long long>(std::llround(tick * period_ns_)));
}

void Session::armStreamTimer(unsigned generation) {
  stream_timer_.expires_at(tickTime(tick_));
  stream_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (ec || generation != self->stream_generation_ || self->closed_) return;
    self->onStreamTick(generation);
  });
}

void Session::onStreamTick(unsigned generation) {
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

void Session::sendOutputPackage() {
  if (queued_bytes_ > kStreamBacklogLimit) return;  // the client is not keeping up
  if (!state_->send_data) return;
  if (state_->options.demo) applyDemo(*state_, Clock::now());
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

void Session::queueFrame(uint8_t type, const std::vector<uint8_t>& payload) {
  queueRaw(makeFrame(type, payload), false);
}

void Session::queueRaw(std::vector<uint8_t> bytes, bool stream) {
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
void Session::writeNext() {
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

void Session::trickleNext() {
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

void Session::popFront() {
  if (queue_.front().stream) ++state_->outputs_sent;
  queued_bytes_ -= queue_.front().bytes.size();
  queue_.pop_front();
  front_sent_ = 0;
}

}  // namespace ravix_sim

}  // namespace fieldbus
