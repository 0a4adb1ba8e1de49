#include "net/WriteGate.h"

#include <utility>

namespace fieldbus {

std::size_t WriteGate::AddressHash::operator()(const net::Address& a) const {
  // FNV-1a over the 16 bytes.
  std::size_t hash = 1469598103934665603ull;
  for (uint8_t b : a) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

WriteGate::WriteGate(net::AddressList writers, Warn warn)
    : writers_(std::move(writers)), warn_(std::move(warn)) {}

void WriteGate::refused(const net::Address& address, Protocol protocol, Reason reason,
                        const std::string& what, Clock::time_point now) {
  refused_[static_cast<std::size_t>(protocol)].fetch_add(1, std::memory_order_relaxed);
  uint64_t left_out = 0;
  bool shared = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = throttles_.find(address);
    const bool known = it != throttles_.end();
    if (!known && throttles_.size() >= kMaxTracked) {
      // Make room from addresses that would be warned of again anyway.
      for (auto old = throttles_.begin(); old != throttles_.end();) {
        old = now - old->second.last >= kWarnInterval ? throttles_.erase(old) : std::next(old);
      }
    }
    Throttle* throttle = nullptr;
    bool first = false;
    if (known) {
      throttle = &it->second;
    } else if (throttles_.size() < kMaxTracked) {
      throttle = &throttles_[address];
      first = true;
    } else {
      throttle = &others_;
      first = !others_used_;
      others_used_ = true;
      shared = true;
    }
    if (!first && now - throttle->last < kWarnInterval) {
      ++throttle->left_out;
      return;
    }
    throttle->last = now;
    left_out = throttle->left_out;
    throttle->left_out = 0;
  }
  if (!warn_) return;
  std::string message =
      "Write refused from " + net::addressText(address) + " over " +
      (protocol == Protocol::kXmlRpc   ? "XML-RPC"
       : protocol == Protocol::kModbus ? "Modbus TCP"
                                       : "EtherNet/IP") +
      " (" + what + "): " +
      (reason == Reason::kNotAWriter ? "the address is not among the writers (--writers)"
                                     : "the read-only listener (--observe) takes no writes");
  if (left_out > 0) {
    message += "; " + std::to_string(left_out) + " more refused from " +
               (shared ? "other addresses" : "this address") + " since the last warning";
  }
  if (shared) message += "; too many addresses to warn of each";
  warn_(message);
}

}  // namespace fieldbus
