#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Ravix/RavixClientInterface.h"
#include "VantirException.h"
#include "externio/ExternIOTypes.h"
#include "externio/RetryBackoff.h"

// The daemon's one connection to the robot controller: the protocol client,
// the input recipe (registers clients write) and the output recipe (registers
// the controller streams). After start-up only the daemon thread calls its
// operations; connectionState() and configState() may be read from any thread.
class ExternIORavix {
 public:
  static constexpr int kControllerPort = 30004;
  static constexpr double kOutputFrequency = 50.0;

  // `controller_port` is the controller's TCP port and `clock` paces the
  // retry back-off (not owned); tests point both elsewhere.
  explicit ExternIORavix(int controller_port = kControllerPort,
                         RetryBackoff::Clock& clock = RetryBackoff::systemClock());
  ~ExternIORavix();
  ExternIORavix(const ExternIORavix&) = delete;
  ExternIORavix& operator=(const ExternIORavix&) = delete;

  // Connects to option.ip at the controller port and negotiates protocol
  // version 1. True on success: connection state 1, whatever it was before.
  // False when the connection fails or the version is refused (the connection
  // is then closed); the state is left as it was. After a failure, or after the
  // link was lost, the next call first sleeps out its back-off. Catches the
  // library's exceptions; thread: main at start-up, then the daemon thread.
  bool connectRobot(const ExternIOOption& option);
  // Logs the option's ranges, then sets up the input recipe for them and the
  // fixed output recipe (frequency 50.0). True on success (configuration state
  // 1). False when a set-up fails (configuration state 2): a refusal keeps the
  // connection and backs off the next configuration; a lost link returns the
  // connection state to 0. Catches the library's exceptions; daemon thread.
  bool configRobotDataExchange(const ExternIOOption& option);
  // Starts synchronisation; true when the controller confirmed (connection
  // state 2). A refusal backs off the next start; a lost link returns the
  // connection state to 0. Catches the library's exceptions; daemon thread.
  bool startRobot();
  // Pauses synchronisation; true when the controller confirmed (connection
  // state 3). A lost link returns the connection state to 0. Catches the
  // library's exceptions; daemon thread.
  bool stopRobot();

  // 0 not connected, 1 connected, 2 synchronising, 3 paused. Any thread, no lock.
  int32_t connectionState() const { return connection_state_.load(std::memory_order_relaxed); }
  // 0 not configured on this connection, 1 both recipes set up, 2 the last
  // configuration failed. Any thread, no lock.
  int32_t configState() const { return config_state_.load(std::memory_order_relaxed); }

  // Does nothing; the connection closes when the component is destroyed.
  void exit();

  // Waits for the controller's newest output package and unpacks all 128 bit,
  // 48 integer and 48 double output registers into `record` (the option is
  // not consulted). False, with the record untouched, when there is no output
  // recipe, the package was for another recipe, or the receive failed (logged;
  // a lost link returns the connection state to 0). Catches the library's
  // exceptions; daemon thread; takes the recipe's lock per value.
  bool getRobotOutputData(ExternIODataEx* record, const ExternIOOption& option);
  // Stores the registers within the option's ranges into the input recipe and
  // sends one input package; true once sent. False when there is no input
  // recipe (nothing sent) or the send failed (logged; a lost link returns the
  // connection state to 0). Catches the library's exceptions; daemon thread;
  // takes the recipe's lock per value and for the send.
  bool setRobotInputData(const ExternIODataEx* record, const ExternIOOption& option);

  // The input recipe's variable names for the option's ranges, in wire order.
  // Pure; any thread.
  static std::vector<std::string> inputNameList(const ExternIOOption& option);
  // The output recipe's 162 variable names, in wire order. Pure; any thread.
  static std::vector<std::string> outputNameList();

 private:
  // The library call that raised, for telling a lost link from a refusal.
  enum class Call { kSetup, kStartPause, kReceive, kSend };
  // True when `e` means the connection is gone or its byte stream can no
  // longer be trusted, so only a new connection helps.
  static bool isLinkLoss(const VANTIR::VantirException& e, Call call);
  // Reflects a lost link: connection state 0, configured recipes counted as
  // unconfigured and dropped (their ids belonged to the old connection), and
  // the next connection attempt backed off.
  void linkLost();

  VANTIR::RavixClientInterface client_;
  VANTIR::RavixRecipeSharedPtr input_recipe_;
  VANTIR::RavixRecipeSharedPtr output_recipe_;
  std::atomic<int32_t> config_state_{0};
  std::atomic<int32_t> connection_state_{0};
  int controller_port_;
  // Failed connections and lost links; cleared by a received output package.
  RetryBackoff connect_backoff_;
  // Failed configurations and starts on one connection; cleared by their own
  // success and by a new connection.
  RetryBackoff config_backoff_;
  RetryBackoff start_backoff_;
};
