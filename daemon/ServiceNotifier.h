#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace fieldbus {

// Tells the service manager how the daemon is doing through its notification
// socket: that the daemon is ready once the XML-RPC service listens, and that
// the daemon thread is alive, at a fraction of the watchdog interval. Outside
// a notify service (NOTIFY_SOCKET unset, or no watchdog requested) every
// operation does nothing, so the daemon runs as it always did.
class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one notification text ("READY=1", "WATCHDOG=1"); answers false when
  // it could not be sent. The default one is sd_notify's.
  using Sender = std::function<bool(const std::string&)>;

  // The alive pings are sent at this fraction of the watchdog interval, so
  // that a late cycle or a busy machine does not miss the deadline.
  static constexpr int kPingsPerInterval = 4;

  // Reads the watchdog interval that the service manager asks for (zero when
  // none, or when it is meant for another process) and sends with sd_notify.
  ServiceNotifier();
  // For tests: the given interval (zero turns the pings off) and sender.
  ServiceNotifier(std::chrono::microseconds watchdog_interval, Sender sender);

  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // "READY=1": the daemon serves requests. Returns the sender's result (true
  // with nothing sent outside a notify service). Any thread.
  bool ready();

  // "WATCHDOG=1" when a ping period has passed since the last one, otherwise
  // nothing; cheap enough to call in every exchange cycle (one clock read).
  // One thread at a time: the daemon thread.
  void alive() { alive(Clock::now()); }
  void alive(Clock::time_point now);

  // The time between two pings; zero when the watchdog is off.
  Clock::duration pingPeriod() const { return ping_period_; }

 private:
  Sender sender_;
  Clock::duration ping_period_;
  Clock::time_point next_ping_{};
};

}  // namespace fieldbus
