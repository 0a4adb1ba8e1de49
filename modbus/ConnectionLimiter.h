#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

namespace modbus {

// Bounds the number of open connections: once the limit is reached, a new
// connection takes the place of the one idle the longest, so that peers that
// connect and go quiet cannot lock others out. Connections are known by an id
// the caller picks. Not thread-safe; the caller serialises.
class ConnectionLimiter {
 public:
  using Id = uint64_t;

  explicit ConnectionLimiter(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  // Admits `id` as active now. When the limit was reached, answers the id of
  // the longest-idle connection, which is forgotten and must be closed.
  std::optional<Id> admit(Id id) {
    std::optional<Id> evicted;
    if (order_.size() >= limit_) {
      evicted = order_.front();
      positions_.erase(order_.front());
      order_.pop_front();
    }
    positions_[id] = order_.insert(order_.end(), id);
    return evicted;
  }
  // `id` was active now (a request or an answer); unknown ids are ignored.
  void touch(Id id) {
    const auto it = positions_.find(id);
    if (it != positions_.end()) order_.splice(order_.end(), order_, it->second);
  }
  void remove(Id id) {
    const auto it = positions_.find(id);
    if (it == positions_.end()) return;
    order_.erase(it->second);
    positions_.erase(it);
  }
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t limit_;
  std::list<Id> order_;  // least recently active first
  std::unordered_map<Id, std::list<Id>::iterator> positions_;
};

}  // namespace modbus
