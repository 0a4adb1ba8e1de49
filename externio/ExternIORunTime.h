#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ExternIOTypes.h"

// The register image shared by the XML-RPC threads and the daemon thread: the
// configured ranges, the input registers with their owners, and the robot's
// output registers. Every operation may be called from any thread. The input
// lock guards the input registers and their owners, the output lock the output
// image; no operation holds both or calls out of the class while holding one.
// Refusals are plain results; an index outside the register count (0..127 for
// bits, 0..47 otherwise) in a read, write or release throws std::out_of_range.
class ExternIORunTime {
 public:
  // The register kind; travels as a 32-bit integer, so any value can arrive.
  enum IOType : int32_t { Boolean = 0, Integer = 1, Double = 2 };

  // One entry of the occupancy listing.
  struct OccupyRela {
    int32_t type;
    int32_t index;
    std::string owner;
  };

  ExternIORunTime();
  ~ExternIORunTime();
  ExternIORunTime(const ExternIORunTime&) = delete;
  ExternIORunTime& operator=(const ExternIORunTime&) = delete;

  // Accepts the six bounds once per process run when they are valid; the
  // address of `option` plays no part. Of concurrent requests at most one wins.
  bool setRobotConfig(const ExternIOOption& option);
  // Blocks, polling every 4 ms, until the ranges are configured; then writes
  // the six bounds into `option` (its address stays) and answers true.
  bool waitConnect(ExternIOOption* option);

  // The robot's output registers; false, 0 or 0.0 before configuration.
  bool getBooleanData(int index);
  int32_t getIntegerData(int index);
  double getDoubleData(int index);

  // Writes an input register held by `owner`; false when not configured, not
  // occupied or held by another owner.
  bool setBooleanData(const std::string& owner, int index, bool value);
  bool setIntegerData(const std::string& owner, int index, int32_t value);
  bool setDoubleData(const std::string& owner, int index, double value);

  // True when the register lies in its configured range and is now held by
  // `owner` (also when it already was).
  bool occupyInput(const std::string& owner, IOType kind, int index);
  // Frees the register when `owner` holds it; otherwise changes nothing.
  void releaseInput(const std::string& owner, IOType kind, int index);
  // Every occupied input register: bits, then integers, then doubles, each in
  // ascending index order; empty before configuration.
  std::vector<OccupyRela> getOccupyRelationship();

  // Daemon thread, once per cycle: the robot's outputs become the output image
  // (nothing before configuration).
  void setFieldbusInputData(const ExternIODataEx* record);
  // Daemon thread, once per cycle: copies the input registers within the
  // configured ranges into `record`, leaving the rest of it untouched.
  void getFieldbusOutputData(ExternIODataEx* record);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
