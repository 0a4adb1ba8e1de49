#pragma once

// One client connection of the simulator: the controller side of the
// protocol as a state machine on one socket. It answers requests, streams
// output packages between start and pause, decodes input packages, and
// carries out the misbehaviour that SimState and the control lines ask for
// (muted requests, refused set-ups, stalls, chatter, trickled bytes, broken
// frames). Everything runs on the loop thread.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ravix/RavixFrame.h"
#include "tools/sim/SimProtocol.h"
#include "tools/sim/SimState.h"

namespace fieldbus {

namespace ravix_sim {

// Kept alive by its pending handlers, so the owner may drop its pointer at
// any time; closed at most once.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<SimState> state);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts reading requests and, when chatter is set, sending text messages.
  // Call once, on a session owned by a shared_ptr.
  void start();

  // (Re)arms the text message timer from the current chatter setting.
  void startChatter();

  // Picks up a changed trickle setting for what is queued.
  void retrickle();

  bool isOpen() const { return !closed_; }

  // Closes the socket, drops queued frames and timers, prints "disconnected".
  // Idempotent.
  void close();

  // Sends nothing and streams nothing for `duration`, then resumes.
  void stall(std::chrono::milliseconds duration);

  // Queues one deliberately broken frame; false with `error` set when `kind`
  // is unknown or needs an output recipe that does not exist.
  bool sendMalformed(const std::string& kind, std::string& error);

 private:
  using Clock = std::chrono::steady_clock;

  struct Outgoing {
    std::vector<uint8_t> bytes;
    bool stream;  // an output data package
  };

  struct Recipe {
    uint8_t id = 0;
    std::vector<std::string> names;
    std::vector<Variable> variables;
    std::size_t wire_size = 0;  // bytes of the values in one data package
    double frequency = 0.0;     // requested by an output set-up
  };

  // Reading and answering requests.
  void readSome();
  bool drainFrames();
  void rejectFrame();
  bool muted(uint8_t type);
  void handleFrame(uint8_t type, const std::vector<uint8_t>& payload);
  void handleSetup(Direction direction, const std::vector<uint8_t>& payload);
  void handleData(const std::vector<uint8_t>& payload);

  // The output stream.
  double streamRate() const;
  void startStreamTimer();
  void stopStreamTimer();
  Clock::time_point tickTime(unsigned long long tick) const;
  void armStreamTimer(unsigned generation);
  void onStreamTick(unsigned generation);
  void sendOutputPackage();

  // The write queue.
  void queueFrame(uint8_t type, const std::vector<uint8_t>& payload);
  void queueRaw(std::vector<uint8_t> bytes, bool stream);
  void writeNext();
  void trickleNext();
  void popFront();

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<SimState> state_;
  std::array<uint8_t, 4096> read_buffer_{};
  VANTIR::RavixFrameReader reader_;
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
  boost::asio::steady_timer stream_timer_;
  unsigned stream_generation_ = 0;  // bumped to disown pending stream waits
  Clock::time_point stream_base_;
  unsigned long long tick_ = 0;
  double period_ns_ = 0.0;
  boost::asio::steady_timer stall_timer_;
  unsigned stall_generation_ = 0;
  boost::asio::steady_timer chatter_timer_;
  unsigned chatter_generation_ = 0;
  unsigned long long chatter_count_ = 0;
  boost::asio::steady_timer trickle_timer_;

  bool have_last_input_ = false;
  uint8_t last_input_id_ = 0;
  std::vector<RawValue> last_input_;  // values of the last printed input package
};

}  // namespace ravix_sim

}  // namespace fieldbus
