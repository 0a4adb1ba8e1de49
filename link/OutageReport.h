#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "link/RetryBackoff.h"

namespace fieldbus {

// Keeps the log quiet while the controller stays unreachable. The first
// failed connection attempt is logged in full; while the following attempts
// fail with the same cause, at most one summary entry every kSummaryPeriod
// says how long and how often ("controller 192.168.100.2:30004 unreachable
// for 60 s: 57 attempts, last: Connection refused"); a new cause is logged in
// full again; the first success after failures gets one entry saying that the
// controller is back. It decides what to log and logs nothing itself. Not
// thread-safe: one thread uses an instance.
class OutageReport {
 public:
  static constexpr std::chrono::seconds kSummaryPeriod{60};

  // What to log for one failed attempt.
  enum class Action {
    kFull,     // the failure in full, as it happened
    kSummary,  // the summary text instead
    kQuiet,    // nothing
  };
  struct Decision {
    Action action;
    std::string summary;  // set for kSummary
  };

  // `clock` is not owned and must outlive the report.
  explicit OutageReport(RetryBackoff::Clock& clock = RetryBackoff::systemClock()) : clock_(&clock) {}

  // Counts a failed attempt to reach `endpoint` ("HOST:PORT") with `cause`.
  Decision failed(const std::string& endpoint, const std::string& cause);
  // Ends an outage: the entry to log that the controller is back ("controller
  // 192.168.100.2:30004 reachable again after 75 s: 70 failed attempts"), or
  // empty when no attempt had failed since the last success.
  std::string succeeded(const std::string& endpoint);
  // True while failures repeat: the routine entry of a further attempt is
  // left out too.
  bool inOutage() const { return attempts_ > 0; }

 private:
  RetryBackoff::Clock* clock_;
  uint64_t attempts_ = 0;                 // failed attempts since the last success
  std::string cause_;                     // of the last failure
  RetryBackoff::TimePoint since_{};       // the first failure of the outage
  RetryBackoff::TimePoint last_entry_{};  // the last entry logged for it
};

}  // namespace fieldbus
