#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ExternIOTypes.h"
#include "Ravix/RavixClientInterface.h"

// The daemon's one connection to the robot controller: the protocol client,
// the input recipe (registers clients write) and the output recipe (registers
// the controller streams). After start-up only the daemon thread calls its
// operations; connectionState() and configState() may be read from any thread.
class ExternIORavix {
 public:
  static constexpr int kControllerPort = 30004;
  static constexpr double kOutputFrequency = 50.0;

  // `controller_port` is the controller's TCP port; tests point it elsewhere.
  explicit ExternIORavix(int controller_port = kControllerPort);
  ~ExternIORavix();
  ExternIORavix(const ExternIORavix&) = delete;
  ExternIORavix& operator=(const ExternIORavix&) = delete;

  // Connects to option.ip and negotiates protocol version 1; true on success
  // (connection state 1).
  bool connectRobot(const ExternIOOption& option);
  // Sets up the input recipe for the option's ranges and the fixed output
  // recipe; true on success (configuration state 1), false otherwise (state 2).
  bool configRobotDataExchange(const ExternIOOption& option);
  // Starts (state 2) or pauses (state 3) synchronisation; the controller's answer.
  bool startRobot();
  bool stopRobot();

  // 0 not connected, 1 connected, 2 synchronising, 3 paused.
  int32_t connectionState() const { return connection_state_.load(std::memory_order_relaxed); }
  // 0 not configured, 1 both recipes set up, 2 the last configuration failed.
  int32_t configState() const { return config_state_.load(std::memory_order_relaxed); }

  void exit();

  // Receives the controller's newest output package into `record`; false when
  // none was received (the record is then untouched).
  bool getRobotOutputData(ExternIODataEx* record, const ExternIOOption& option);
  // Stores the registers within the option's ranges into the input recipe and
  // sends one input package; false when the send failed.
  bool setRobotInputData(const ExternIODataEx* record, const ExternIOOption& option);

  // The input recipe's variable names for the option's ranges, in wire order.
  static std::vector<std::string> inputNameList(const ExternIOOption& option);
  // The output recipe's 162 variable names, in wire order.
  static std::vector<std::string> outputNameList();

 private:
  VANTIR::RavixClientInterface client_;
  VANTIR::RavixRecipeSharedPtr input_recipe_;
  VANTIR::RavixRecipeSharedPtr output_recipe_;
  std::atomic<int32_t> config_state_{0};
  std::atomic<int32_t> connection_state_{0};
  int controller_port_;
};
