#pragma once

#include <array>
#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/fieldbusctl/DaemonClient.h"
#include "tools/fieldbusctl/Model.h"

namespace fieldbus {

namespace fieldbusctl {

// What one refresh of `watch` read: the status and the register image, or the
// reason they could not be read.
struct WatchFrame {
  std::optional<BridgeStatus> status;
  std::optional<RegisterImage> image;
  std::string error;  // empty when both were read
};

// Turns frames into screen lines: a fixed header with the link's state and a
// body with every register of both directions (bits as a grid, then one row
// per integer and double index with the owners of held inputs). A value that
// differs from the frame before is highlighted for kHighlightFor. Lines carry
// ANSI colour and reverse-video sequences and are not cut to a width.
class WatchView {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kHighlightFor{1000};
  static constexpr int kHeaderLines = 4;

  explicit WatchView(std::string where) : where_(std::move(where)) {}

  // The header (kHeaderLines lines) followed by the body. Keeps the last
  // image seen, so that a failed refresh shows the last values marked stale.
  std::vector<std::string> render(const WatchFrame& frame, Clock::time_point now);

 private:
  // Per register of one direction: when its value last changed.
  struct Changes {
    std::array<Clock::time_point, kBitCount> bits{};
    std::array<Clock::time_point, kIntCount> ints{};
    std::array<Clock::time_point, kDoubleCount> doubles{};
  };

  void noteChanges(const Registers& before, const Registers& now, Changes* changes, Clock::time_point at);

  std::string where_;
  std::optional<BridgeStatus> status_;
  std::optional<RegisterImage> image_;
  Changes in_changes_;
  Changes out_changes_;
};

// `fieldbusctl watch`: takes over the terminal (alternate screen, hidden
// cursor, keys read one by one), refreshes every `interval` with one
// "getBridgeStatus" and one "getRegisterImage" call, and leaves the terminal
// as it found it on q, Ctrl-C, SIGTERM or SIGHUP. Returns the exit status:
// 0 after q, 128 + the signal's number after a signal, kExitUsage when
// standard input or output is not a terminal.
int runWatch(DaemonClient& client, std::chrono::milliseconds interval, std::ostream& err);

}  // namespace fieldbusctl

}  // namespace fieldbus
