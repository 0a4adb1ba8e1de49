#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace fieldbus {

// The Modbus server's counters: requests answered, exception answers by code
// and what happened to connections. Kept beside the register image rather than
// in the Modbus library so that the status method and the metrics page can read
// them without depending on the server. Any thread may count and read; relaxed
// atomics, so values read together may be a request apart.
class ModbusStats {
 public:
  // Exception codes the server answers with: 1, 2, 3 and 6.
  static constexpr std::array<uint8_t, 4> kExceptionCodes{1, 2, 3, 6};

  struct Snapshot {
    uint64_t requests = 0;                 // every request frame answered
    std::array<uint64_t, 4> exceptions{};  // by kExceptionCodes, in that order
    uint64_t connections_accepted = 0;
    uint64_t connections_evicted = 0;    // longest idle, to make room
    uint64_t connections_malformed = 0;  // closed for a malformed frame
    uint64_t connections_timed_out = 0;  // a request or answer past its deadline
  };

  ModbusStats() = default;
  ModbusStats(const ModbusStats&) = delete;
  ModbusStats& operator=(const ModbusStats&) = delete;

  void requestAnswered() { bump(requests_); }
  // Codes other than those of kExceptionCodes are not counted.
  void exceptionAnswered(uint8_t code) {
    for (std::size_t i = 0; i < kExceptionCodes.size(); ++i) {
      if (kExceptionCodes[i] == code) bump(exceptions_[i]);
    }
  }
  void connectionAccepted() { bump(accepted_); }
  void connectionEvicted() { bump(evicted_); }
  void connectionMalformed() { bump(malformed_); }
  void connectionTimedOut() { bump(timed_out_); }

  Snapshot snapshot() const {
    Snapshot s;
    s.requests = requests_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < exceptions_.size(); ++i)
      s.exceptions[i] = exceptions_[i].load(std::memory_order_relaxed);
    s.connections_accepted = accepted_.load(std::memory_order_relaxed);
    s.connections_evicted = evicted_.load(std::memory_order_relaxed);
    s.connections_malformed = malformed_.load(std::memory_order_relaxed);
    s.connections_timed_out = timed_out_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  static void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<uint64_t> requests_{0};
  std::array<std::atomic<uint64_t>, 4> exceptions_{};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> malformed_{0};
  std::atomic<uint64_t> timed_out_{0};
};

}  // namespace fieldbus
