#include "daemon/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <utility>

namespace fieldbus {

namespace {

std::chrono::microseconds watchdogIntervalFromEnvironment() {
  uint64_t usec = 0;
  // Positive only when WATCHDOG_USEC is set and meant for this process.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds{0};
  return std::chrono::microseconds{usec};
}

bool sdNotify(const std::string& text) {
  // Zero when NOTIFY_SOCKET is unset: nothing to tell, which is no failure.
  return sd_notify(0, text.c_str()) >= 0;
}

}  // namespace

ServiceNotifier::ServiceNotifier() : ServiceNotifier(watchdogIntervalFromEnvironment(), sdNotify) {}

ServiceNotifier::ServiceNotifier(std::chrono::microseconds watchdog_interval, Sender sender)
    : sender_(std::move(sender)),
      ping_period_(std::chrono::duration_cast<Clock::duration>(watchdog_interval) / kPingsPerInterval) {}

bool ServiceNotifier::ready() { return sender_("READY=1"); }

void ServiceNotifier::alive(Clock::time_point now) {
  if (ping_period_ == Clock::duration::zero() || now < next_ping_) return;
  next_ping_ = now + ping_period_;
  sender_("WATCHDOG=1");
}

}  // namespace fieldbus
