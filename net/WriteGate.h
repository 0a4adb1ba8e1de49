#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/AddressList.h"

namespace fieldbus {

// Who may change the register image: every peer, or only those whose source
// address is on the writers' allow-list. The XML-RPC service and the Modbus
// server ask it before a write and report each write they refused; it counts
// the refusals by protocol and hands a warning to `warn` at most once per
// kWarnInterval for each peer address, so that a client retrying in a loop
// cannot flood the log.
//
// The list is fixed at construction, so mayWrite() needs no lock; refused()
// takes the gate's own mutex, and never while calling `warn`. Any thread.
class WriteGate {
 public:
  enum class Protocol { kXmlRpc = 0, kModbus = 1, kEnip = 2 };
  // Why a write was refused.
  enum class Reason {
    kNotAWriter,        // the peer's address is not on the allow-list
    kReadOnlyListener,  // it came through the read-only listener
  };
  static constexpr std::chrono::seconds kWarnInterval{60};
  // Addresses whose last warning is remembered. Beyond them (a peer cycling
  // through many IPv6 source addresses, say), the addresses not remembered
  // share one warning per interval.
  static constexpr std::size_t kMaxTracked = 256;

  // A warning of one refusal, one line: who, over what, why, and how many
  // refusals from that address were not warned of since the last warning.
  using Warn = std::function<void(const std::string& message)>;
  using Clock = std::chrono::steady_clock;

  // `writers` empty: every address may write (no allow-list).
  explicit WriteGate(net::AddressList writers = {}, Warn warn = {});
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // True when an allow-list is in force.
  bool restricted() const { return !writers_.empty(); }
  const net::AddressList& writers() const { return writers_; }
  // True when a peer at `address` may change the register image.
  bool mayWrite(const net::Address& address) const { return writers_.empty() || writers_.matches(address); }

  // Counts one write refused to `address` and warns when due. `what` names
  // the request ("setInputIntData", "function 16"); it is the caller's own
  // text, never the peer's.
  void refused(const net::Address& address, Protocol protocol, Reason reason, const std::string& what) {
    refused(address, protocol, reason, what, Clock::now());
  }
  // As above at the time `now`, for tests.
  void refused(const net::Address& address, Protocol protocol, Reason reason, const std::string& what,
               Clock::time_point now);

  // Writes refused since construction over `protocol`.
  uint64_t refusedCount(Protocol protocol) const {
    return refused_[static_cast<std::size_t>(protocol)].load(std::memory_order_relaxed);
  }

 private:
  struct AddressHash {
    std::size_t operator()(const net::Address& a) const;
  };
  struct Throttle {
    Clock::time_point last;
    uint64_t left_out = 0;
  };

  const net::AddressList writers_;
  const Warn warn_;
  std::array<std::atomic<uint64_t>, 3> refused_{};
  std::mutex mutex_;
  std::unordered_map<net::Address, Throttle, AddressHash> throttles_;  // guarded by mutex_
  Throttle others_;           // guarded by mutex_; addresses beyond kMaxTracked
  bool others_used_ = false;  // guarded by mutex_
};

}  // namespace fieldbus
