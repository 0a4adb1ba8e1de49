#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "net/AddressList.h"

namespace fieldbus {

// Connection slots for the TCP servers, in shares: each listener (the HTTP
// listener and the read-only one, the Modbus server) takes its connections
// from a share of its own, so that a flood on one cannot empty another.
//
// When every slot of a share is taken, a new connection takes the slot of
// another of the same share, which is closed through the function it
// registered. Whose connection gives way:
//  - a writer's (a peer allowed to change the register image) never gives way
//    to a non-writer's: a non-writer finds a share full of writers' refused,
//    and takes a writer's place only when it is a writer itself;
//  - among the peers that may give way, the one holding the most connections
//    of the share (the newcomer's own counted with the new one), and between
//    peers holding as many, the one whose latest connection came last (the
//    newcomer's own first): whoever opens connections in numbers or keeps
//    reconnecting pushes out its own, not a client that has held one
//    connection for a while;
//  - of that peer's connections, the one idle longest (its last read or write
//    oldest).
// A peer is a source address; IPv6 addresses count by their /64 network,
// since one host may use any address of it.
//
// Used on one thread at a time (the server's loop, or under the server's
// mutex); size() alone may be read from any thread.
class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;
  using Share = std::size_t;

  // Who a connection is from, for picking the one that gives way.
  struct Holder {
    net::Address address{};  // in IPv6 form (IPv4 mapped)
    bool writer = true;
  };

  // Told of each connection closed to make room, or refused for want of one.
  struct Event {
    Share share;
    net::Address evicted;   // whose connection was closed; unset when refused
    net::Address newcomer;  // whose connection needed the slot
    bool refused = false;   // the newcomer was refused: only writers hold the share
  };
  using Notify = std::function<void(const Event&)>;

 private:
  struct Group;
  struct Entry {
    std::function<void()> close;
    Clock::time_point last_activity;
    Share share;
    Group* group;          // while not leaving
    bool leaving = false;  // closed to make room; released later, maybe
  };
  // One peer's connections in one share, least recently active first.
  struct Key {
    net::Address network;
    bool writer;
    bool operator<(const Key& other) const {
      return std::tie(network, writer) < std::tie(other.network, other.writer);
    }
  };
  // Peers in the order in which they give way: non-writers first, then the
  // most connections, then the latest arrival.
  struct Rank {
    bool writer;
    std::size_t count;
    uint64_t arrival;
    Group* group;
    bool operator<(const Rank& other) const {
      if (writer != other.writer) return !writer;
      if (count != other.count) return count > other.count;
      if (arrival != other.arrival) return arrival > other.arrival;
      return group < other.group;
    }
  };
  struct Group {
    Key key{};
    net::Address address{};  // the latest connection's own address, for the log
    std::list<Entry> entries;
    uint64_t arrival = 0;
    std::set<Rank>::iterator rank;
  };
  struct ShareState {
    explicit ShareState(std::size_t limit) : limit(limit) {}
    std::size_t limit;
    std::size_t live = 0;  // connections in the groups (not leaving)
    std::map<Key, Group> groups;
    std::set<Rank> ranks;
    std::list<Entry> leaving;  // closed to make room, not yet released
  };

 public:
  // A taken slot; valid until release().
  using Slot = std::list<Entry>::iterator;

  // One share (0) of `limit` slots.
  explicit ConnectionSlots(std::size_t limit) { addShare(limit); }
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Adds a share of `limit` slots (at least 1); answers its number.
  Share addShare(std::size_t limit) {
    shares_.emplace_back(limit == 0 ? 1 : limit);
    return shares_.size() - 1;
  }
  void setNotify(Notify notify) { notify_ = std::move(notify); }

  // Takes a slot of `share` for a connection from `holder`. When none is
  // free, first closes the connection that gives way (see above): its
  // `close` runs before this returns and must release() its slot (directly
  // or later). `close` must not call take(). False, with nothing taken, when
  // no connection may give way: the caller closes the new one.
  bool take(Share share, const Holder& holder, std::function<void()> close, Slot* slot) {
    ShareState& s = shares_[share];
    if (s.live >= s.limit && !evict(share, holder.writer, &holder.address)) {
      ++refused_;
      if (notify_) notify_(Event{share, {}, holder.address, true});
      return false;
    }
    const Key key{groupKey(holder.address), holder.writer};
    auto [it, added] = s.groups.try_emplace(key);
    Group& group = it->second;
    if (added) {
      group.key = key;
    } else {
      s.ranks.erase(group.rank);
    }
    group.address = holder.address;
    group.arrival = ++arrivals_;
    group.entries.push_back(Entry{std::move(close), Clock::now(), share, &group});
    group.rank = s.ranks.insert(Rank{key.writer, group.entries.size(), group.arrival, &group}).first;
    ++s.live;
    size_.fetch_add(1, std::memory_order_relaxed);
    *slot = std::prev(group.entries.end());
    return true;
  }

  // Share 0, every connection from one peer: the longest idle gives way.
  Slot take(std::function<void()> close) {
    Slot slot;
    take(0, Holder{}, std::move(close), &slot);
    return slot;
  }

  // Marks the connection active now: of its peer's, it becomes the last to
  // give way.
  void touch(Slot slot) {
    slot->last_activity = Clock::now();
    if (!slot->leaving) slot->group->entries.splice(slot->group->entries.end(), slot->group->entries, slot);
  }

  // Frees the slot of a connection that closed.
  void release(Slot slot) {
    ShareState& s = shares_[slot->share];
    size_.fetch_sub(1, std::memory_order_relaxed);
    if (slot->leaving) {
      s.leaving.erase(slot);
      return;
    }
    Group* group = slot->group;
    group->entries.erase(slot);
    --s.live;
    reRank(s, group);
  }

  // Closes the connection of `share` that gives way to a non-writer (out of
  // descriptors, say); false when none may.
  bool evictOne(Share share = 0) { return evict(share, false, nullptr); }

  // Connections holding a slot, every share. Any thread.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  // Slots of every share together.
  std::size_t limit() const {
    std::size_t total = 0;
    for (const ShareState& s : shares_) total += s.limit;
    return total;
  }
  std::size_t limit(Share share) const { return shares_[share].limit; }
  // Connections of `share` that are not being closed to make room.
  std::size_t live(Share share) const { return shares_[share].live; }
  // Connections closed to make room, and new ones refused for want of a
  // slot, since construction.
  std::size_t evictions() const { return evictions_; }
  std::size_t refusals() const { return refused_; }

  // What peers count by: an IPv4 address as it is, an IPv6 one by its /64.
  static net::Address groupKey(const net::Address& address) {
    if (net::isIpv4(address)) return address;
    net::Address key = address;
    std::fill(key.begin() + 8, key.end(), uint8_t{0});
    return key;
  }

 private:
  // Closes the connection that gives way to a newcomer (a writer or not).
  bool evict(Share share, bool for_writer, const net::Address* newcomer) {
    ShareState& s = shares_[share];
    if (s.ranks.empty()) return false;
    Group* group = s.ranks.begin()->group;
    if (group->key.writer && !for_writer) return false;
    if (newcomer != nullptr) {
      // The newcomer's peer counts with the new connection, and it arrives
      // last: when that makes it hold as many as the first to give way, it
      // gives way itself.
      const auto own = s.groups.find(Key{groupKey(*newcomer), for_writer});
      if (own != s.groups.end() && own->second.key.writer == group->key.writer &&
          own->second.entries.size() + 1 >= group->entries.size()) {
        group = &own->second;
      }
    }
    ++evictions_;
    const Slot victim = group->entries.begin();
    victim->leaving = true;
    victim->group = nullptr;
    // Taken out of the entry first: `close` releases the slot, which
    // destroys the entry and with it the function.
    std::function<void()> close = std::move(victim->close);
    victim->close = nullptr;
    s.leaving.splice(s.leaving.end(), group->entries, victim);
    --s.live;
    const net::Address evicted = group->address;
    reRank(s, group);  // may drop the group
    if (notify_) notify_(Event{share, evicted, newcomer ? *newcomer : net::Address{}, false});
    if (close) close();
    return true;
  }

  // Puts `group` back in order after its count changed; drops it when empty.
  void reRank(ShareState& s, Group* group) {
    s.ranks.erase(group->rank);
    if (group->entries.empty()) {
      s.groups.erase(group->key);
      return;
    }
    group->rank = s.ranks.insert(Rank{group->key.writer, group->entries.size(), group->arrival, group}).first;
  }

  std::deque<ShareState> shares_;  // a deque: adding one moves no other
  Notify notify_;
  uint64_t arrivals_ = 0;
  std::atomic<std::size_t> size_{0};
  std::size_t evictions_ = 0;
  std::size_t refused_ = 0;
};

}  // namespace fieldbus
