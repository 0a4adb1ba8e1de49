/*
 * Turns the failed and succeeded calls for one endpoint into log decisions, using the injected
 * clock to stamp when the outage began and when its last entry was logged. succeeded() zeroes the
 * count and clears the cause, so the next failure opens a new outage.
 */
#include "link/OutageReport.h"

namespace fieldbus {

constexpr std::chrono::seconds OutageReport::kSummaryPeriod;

namespace {
long long wholeSeconds(RetryBackoff::TimePoint from, RetryBackoff::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}
}  // namespace

OutageReport::Decision OutageReport::failed(const std::string& endpoint, const std::string& cause) {
  const RetryBackoff::TimePoint now = clock_->now();
  // The post-increment tests the old count, so only the first failure of an outage sets since_.
  if (attempts_++ == 0) since_ = now;
  // A changed cause is logged in full and restarts the summary period, but since_ and the count
  // carry on.
  if (attempts_ == 1 || cause != cause_) {
    cause_ = cause;
    last_entry_ = now;
    return {Action::kFull, ""};
  }
  if (now - last_entry_ < kSummaryPeriod) return {Action::kQuiet, ""};
  last_entry_ = now;
  return {Action::kSummary, "controller " + endpoint + " unreachable for " +
                                std::to_string(wholeSeconds(since_, now)) +
                                " s: " + std::to_string(attempts_) + " attempts, last: " + cause_};
}

std::string OutageReport::succeeded(const std::string& endpoint) {
  if (attempts_ == 0) return "";
  const std::string text = "controller " + endpoint + " reachable again after " +
                           std::to_string(wholeSeconds(since_, clock_->now())) +
                           " s: " + std::to_string(attempts_) + " failed attempt" +
                           (attempts_ == 1 ? "" : "s");
  attempts_ = 0;
  cause_.clear();
  return text;
}

}  // namespace fieldbus
