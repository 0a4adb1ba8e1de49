#pragma once

#include <gmock/gmock.h>

#include <cstdint>

#include "image/Registers.h"
#include "link/ExternIORavix.h"

namespace fieldbus {

// GoogleMock stand-ins for the robot link, the register image and the XML-RPC
// service, with the operations the daemon calls.
class MockRavix {
 public:
  // The state names the daemon compares with, as the robot link has them.
  static constexpr int32_t kDisconnected = ExternIORavix::kDisconnected;
  static constexpr int32_t kStarted = ExternIORavix::kStarted;
  static constexpr int32_t kNotConfigured = ExternIORavix::kNotConfigured;
  static constexpr int32_t kConfigured = ExternIORavix::kConfigured;

  MOCK_METHOD(bool, connectRobot, (const ExternIOOption&));
  MOCK_METHOD(bool, configRobotDataExchange, (const ExternIOOption&));
  MOCK_METHOD(bool, startRobot, ());
  MOCK_METHOD(bool, stopRobot, ());
  MOCK_METHOD(void, exit, ());
  MOCK_METHOD(int32_t, connectionState, (), (const));
  MOCK_METHOD(int32_t, configState, (), (const));
  MOCK_METHOD(bool, getRobotOutputData, (ExternIODataEx*, const ExternIOOption&));
  MOCK_METHOD(bool, setRobotInputData, (const ExternIODataEx*, const ExternIOOption&));
};

class MockRunTime {
 public:
  MOCK_METHOD(bool, waitConnect, (ExternIOOption*));
  MOCK_METHOD(void, setFieldbusInputData, (const ExternIODataEx*));
  MOCK_METHOD(void, getFieldbusOutputData, (ExternIODataEx*));
};

class MockRpc {
 public:
  MOCK_METHOD(bool, init, ());
  MOCK_METHOD(int, run, ());
};

}  // namespace fieldbus
