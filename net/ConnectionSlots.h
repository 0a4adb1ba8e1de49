#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>

namespace fieldbus {

// A fixed number of connection slots for a TCP server. When every slot is
// taken, a new connection takes the slot of the connection that has been
// idle longest (the one whose last read or write is oldest), which is closed
// through the function it registered. So a peer that opens connections and
// leaves them idle cannot lock other clients out; it only pushes out its own
// oldest connections first.
//
// Used on the one thread that runs the server's event loop; size() alone may
// be read from any thread.
class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;

 private:
  struct Entry {
    std::function<void()> close;
    Clock::time_point last_activity;
  };

 public:
  // A taken slot; valid until release().
  using Slot = std::list<Entry>::iterator;

  explicit ConnectionSlots(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Takes a slot for a new connection. When none is free, first closes the
  // longest-idle connection: its `close` runs before this returns and must
  // release() its slot (directly or later; the new one is taken either way).
  // `close` must not call take().
  Slot take(std::function<void()> close) {
    if (entries_.size() >= limit_) evictLongestIdle();
    entries_.push_back(Entry{std::move(close), Clock::now()});
    size_.store(entries_.size(), std::memory_order_relaxed);
    return std::prev(entries_.end());
  }

  // Marks the connection active now: it becomes the last to give way.
  void touch(Slot slot) {
    slot->last_activity = Clock::now();
    entries_.splice(entries_.end(), entries_, slot);
  }

  // Frees the slot of a connection that closed.
  void release(Slot slot) {
    entries_.erase(slot);
    size_.store(entries_.size(), std::memory_order_relaxed);
  }

  // Closes the connection idle longest; false when there is none.
  bool evictLongestIdle() {
    if (entries_.empty()) return false;
    ++evictions_;
    // Taken out of the entry first: `close` releases the slot, which
    // destroys the entry and with it the function.
    std::function<void()> close = std::move(entries_.front().close);
    entries_.front().close = nullptr;
    // Moved to the end so that a close that releases later is not picked again.
    entries_.splice(entries_.end(), entries_, entries_.begin());
    if (close) close();
    return true;
  }

  // Connections holding a slot. Any thread.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // Connections closed to make room, since construction.
  std::size_t evictions() const { return evictions_; }
  // When the longest-idle connection was last active; now when there is none.
  Clock::time_point oldestActivity() const {
    return entries_.empty() ? Clock::now() : entries_.front().last_activity;
  }

 private:
  std::size_t limit_;
  std::list<Entry> entries_;  // least recently active first
  std::atomic<std::size_t> size_{0};
  std::size_t evictions_ = 0;
};

}  // namespace fieldbus
