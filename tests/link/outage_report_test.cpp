// Which failed connection attempts are logged while the controller stays
// unreachable, on a clock that does not sleep.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "link/OutageReport.h"

namespace fieldbus {

namespace {

using namespace std::chrono_literals;
using Action = OutageReport::Action;

constexpr const char* kEndpoint = "192.168.100.2:30004";

// One step: after `advance`, a failure with `cause`, or a success when
// `cause` is empty; then the action (failures) and the text expected.
struct Step {
  std::chrono::milliseconds advance;
  std::string cause;
  Action action;
  std::string text;
};

void runSteps(const std::vector<Step>& steps) {
  FakeClock clock;
  OutageReport report(clock);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    clock.advance(step.advance);
    if (step.cause.empty()) {
      EXPECT_EQ(report.succeeded(kEndpoint), step.text);
      EXPECT_FALSE(report.inOutage());
      continue;
    }
    const OutageReport::Decision decision = report.failed(kEndpoint, step.cause);
    EXPECT_EQ(decision.action, step.action);
    EXPECT_EQ(decision.summary, step.text);
    EXPECT_TRUE(report.inOutage());
  }
}

const std::string kRefused = "socket connect fail: Connection refused";

TEST(OutageReportTest, OneSummaryAMinuteWhileTheCauseRepeats) {
  std::vector<Step> steps = {{0ms, kRefused, Action::kFull, ""}};
  // Failures a second apart up to 59.999 s after the first: all quiet.
  for (int i = 0; i < 59; ++i) steps.push_back({1000ms, kRefused, Action::kQuiet, ""});
  steps.push_back({999ms, kRefused, Action::kQuiet, ""});
  steps.push_back({1ms, kRefused, Action::kSummary,
                   "controller 192.168.100.2:30004 unreachable for 60 s: 62 attempts, last: " + kRefused});
  // The next summary counts from the last one, the time from the first failure.
  steps.push_back({59000ms, kRefused, Action::kQuiet, ""});
  steps.push_back({1500ms, kRefused, Action::kSummary,
                   "controller 192.168.100.2:30004 unreachable for 120 s: 64 attempts, last: " + kRefused});
  steps.push_back({5000ms, "", Action::kQuiet,
                   "controller 192.168.100.2:30004 reachable again after 125 s: 64 failed attempts"});
  runSteps(steps);
}

TEST(OutageReportTest, NewCauseIsLoggedInFullAndSuccessEndsTheOutage) {
  runSteps({
      {0ms, "", Action::kQuiet, ""},  // a success without failures says nothing
      {0ms, kRefused, Action::kFull, ""},
      {100ms, kRefused, Action::kQuiet, ""},
      {200ms, "protocol version refused", Action::kFull, ""},
      {400ms, "protocol version refused", Action::kQuiet, ""},
      // The cause changed 60 s ago; the summary names the latest one.
      {60000ms, "protocol version refused", Action::kSummary,
       "controller 192.168.100.2:30004 unreachable for 60 s: 5 attempts, last: protocol version refused"},
      {0ms, "", Action::kQuiet,
       "controller 192.168.100.2:30004 reachable again after 60 s: 5 failed attempts"},
      // A new outage starts afresh.
      {1000ms, kRefused, Action::kFull, ""},
      {100ms, "", Action::kQuiet,
       "controller 192.168.100.2:30004 reachable again after 0 s: 1 failed attempt"},
  });
}

}  // namespace

}  // namespace fieldbus
