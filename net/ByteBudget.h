#pragma once

#include <cstddef>

namespace fieldbus {

// Bytes held on behalf of many connections, counted against one limit. Each
// holder charges what it holds and re-charges when that changes; room() is
// what is left. Used on the one thread that runs the servers' event loop, so
// two servers on that loop can share one budget.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // A holder that had `from` bytes charged now holds `to`.
  void recharge(std::size_t from, std::size_t to) { held_ = held_ - from + to; }
  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }
  bool exceeded() const { return held_ > limit_; }
  // Bytes that can still be charged.
  std::size_t room() const { return held_ < limit_ ? limit_ - held_ : 0; }

 private:
  std::size_t limit_;
  std::size_t held_ = 0;
};

}  // namespace fieldbus
