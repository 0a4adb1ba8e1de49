#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fieldbus {

// The EtherNet/IP adapter's counters: TCP sessions, class 1 connections,
// I/O packets each way and the Forward_Open refusals by extended status.
// Kept beside the register image, as the Modbus counters are, so that the
// status method and the metrics page read them without depending on the
// adapter. Any thread may count and read; relaxed atomics, so values read
// together may be a packet apart.
class EnipStats {
 public:
  // The extended statuses a Forward_Open is refused with (docs/ethernet-ip.md).
  static constexpr std::array<uint16_t, 16> kRefusalStatuses{0x0100, 0x0103, 0x0106, 0x0108, 0x0109, 0x0110,
                                                             0x0111, 0x0113, 0x0114, 0x0115, 0x0116, 0x0117,
                                                             0x0118, 0x0119, 0x0126, 0x0315};

  struct Snapshot {
    uint64_t sessions_accepted = 0;      // TCP connections
    uint64_t sessions_evicted = 0;       // longest idle, to make room
    uint64_t sessions_malformed = 0;     // closed for a malformed or oversized message
    uint64_t sessions_timed_out = 0;     // a message not whole within its deadline
    uint64_t requests = 0;               // explicit CIP requests answered
    uint64_t connections_opened = 0;     // class 1 connections
    uint64_t connections_closed = 0;     // by Forward_Close
    uint64_t connections_timed_out = 0;  // no O->T packet within RPI x multiplier
    uint64_t connections_open = 0;       // now
    uint64_t packets_received = 0;       // O->T packets of open connections
    uint64_t packets_applied = 0;        // of which the data was written to the image
    uint64_t packets_idle = 0;           // of which in idle mode: nothing written
    uint64_t packets_stale = 0;          // sequence not advancing: nothing written
    uint64_t packets_sent = 0;           // T->O packets
    uint64_t packets_dropped = 0;        // UDP I/O for no open connection, or malformed
    uint64_t connections_evicted = 0;    // a non-writer's, closed to make room for a writer's
    uint64_t forward_close_refused = 0;  // for a connection another address opened
    uint64_t sessions_refused = 0;       // TCP connections closed at once: every slot a writer's
    uint64_t udp_requests_limited = 0;   // ListIdentity and ListServices over UDP not answered
    std::array<uint64_t, kRefusalStatuses.size()> refused{};  // by kRefusalStatuses, in that order
  };

  EnipStats() = default;
  EnipStats(const EnipStats&) = delete;
  EnipStats& operator=(const EnipStats&) = delete;

  void sessionAccepted() { bump(sessions_accepted_); }
  void sessionEvicted() { bump(sessions_evicted_); }
  void sessionMalformed() { bump(sessions_malformed_); }
  void sessionTimedOut() { bump(sessions_timed_out_); }
  void requestAnswered() { bump(requests_); }
  void connectionOpened() {
    bump(connections_opened_);
    connections_open_.fetch_add(1, std::memory_order_relaxed);
  }
  void connectionClosed(bool timed_out) {
    bump(timed_out ? connections_timed_out_ : connections_closed_);
    connections_open_.fetch_sub(1, std::memory_order_relaxed);
  }
  void connectionEvicted() {
    bump(connections_evicted_);
    connections_open_.fetch_sub(1, std::memory_order_relaxed);
  }
  void forwardCloseRefused() { bump(forward_close_refused_); }
  void sessionRefused() { bump(sessions_refused_); }
  void udpRequestLimited() { bump(udp_requests_limited_); }
  void packetReceived() { bump(packets_received_); }
  void packetApplied() { bump(packets_applied_); }
  void packetIdle() { bump(packets_idle_); }
  void packetStale() { bump(packets_stale_); }
  void packetSent() { bump(packets_sent_); }
  void packetDropped() { bump(packets_dropped_); }
  // Statuses other than those of kRefusalStatuses are not counted.
  void forwardOpenRefused(uint16_t status) {
    for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
      if (kRefusalStatuses[i] == status) bump(refused_[i]);
    }
  }

  Snapshot snapshot() const {
    Snapshot s;
    s.sessions_accepted = load(sessions_accepted_);
    s.sessions_evicted = load(sessions_evicted_);
    s.sessions_malformed = load(sessions_malformed_);
    s.sessions_timed_out = load(sessions_timed_out_);
    s.requests = load(requests_);
    s.connections_opened = load(connections_opened_);
    s.connections_closed = load(connections_closed_);
    s.connections_timed_out = load(connections_timed_out_);
    s.connections_open = load(connections_open_);
    s.packets_received = load(packets_received_);
    s.packets_applied = load(packets_applied_);
    s.packets_idle = load(packets_idle_);
    s.packets_stale = load(packets_stale_);
    s.packets_sent = load(packets_sent_);
    s.packets_dropped = load(packets_dropped_);
    s.connections_evicted = load(connections_evicted_);
    s.forward_close_refused = load(forward_close_refused_);
    s.sessions_refused = load(sessions_refused_);
    s.udp_requests_limited = load(udp_requests_limited_);
    for (std::size_t i = 0; i < refused_.size(); ++i) s.refused[i] = load(refused_[i]);
    return s;
  }

 private:
  using Counter = std::atomic<uint64_t>;
  static void bump(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
  static uint64_t load(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

  Counter sessions_accepted_{0};
  Counter sessions_evicted_{0};
  Counter sessions_malformed_{0};
  Counter sessions_timed_out_{0};
  Counter requests_{0};
  Counter connections_opened_{0};
  Counter connections_closed_{0};
  Counter connections_timed_out_{0};
  Counter connections_open_{0};
  Counter packets_received_{0};
  Counter packets_applied_{0};
  Counter packets_idle_{0};
  Counter packets_stale_{0};
  Counter packets_sent_{0};
  Counter packets_dropped_{0};
  Counter connections_evicted_{0};
  Counter forward_close_refused_{0};
  Counter sessions_refused_{0};
  Counter udp_requests_limited_{0};
  std::array<Counter, kRefusalStatuses.size()> refused_{};
};

}  // namespace fieldbus
