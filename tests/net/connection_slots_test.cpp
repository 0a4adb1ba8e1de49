// Connection slots: whose connection gives way when a listener's share is
// full (never a writer's for a non-writer, the peer holding the most, then
// the latest arrival, then that peer's longest idle), shares that cannot
// empty one another, and connections released after they were told to close.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/ConnectionSlots.h"

namespace fieldbus {

namespace {

net::Address v4(uint8_t last) {
  const uint8_t bytes[4] = {192, 168, 10, last};
  return net::fromIpv4(bytes);
}

net::Address v6(uint8_t subnet, uint8_t host) {
  net::Address a{};
  a[0] = 0xfd;
  a[7] = subnet;
  a[15] = host;
  return a;
}

// Connections by name; closing one releases its slot at once (as the HTTP
// server does) or only when asked (as a Modbus connection on its strand).
class Table {
 public:
  explicit Table(std::size_t limit, bool release_at_once = true)
      : slots(limit), release_at_once_(release_at_once) {
    slots.setNotify([this](const ConnectionSlots::Event& e) { events.push_back(e); });
  }

  // False when the new connection was refused.
  bool open(const std::string& name, const net::Address& address, bool writer,
            ConnectionSlots::Share share = 0) {
    ConnectionSlots::Slot slot;
    const bool taken = slots.take(
        share, {address, writer},
        [this, name] {
          closed.push_back(name);
          if (release_at_once_) slots.release(open_.at(name));
        },
        &slot);
    if (taken) open_[name] = slot;
    return taken;
  }
  void touch(const std::string& name) { slots.touch(open_.at(name)); }
  void release(const std::string& name) { slots.release(open_.at(name)); }

  ConnectionSlots slots;
  std::vector<std::string> closed;
  std::vector<ConnectionSlots::Event> events;

 private:
  std::map<std::string, ConnectionSlots::Slot> open_;
  bool release_at_once_;
};

struct Held {
  std::string name;
  net::Address address;
  bool writer;
};

TEST(ConnectionSlotsTest, WhoGivesWayWhenFull) {
  const net::Address plc = v4(5), hmi = v4(6), flood = v4(99), other = v4(7);
  struct Case {
    const char* what;
    std::vector<Held> held;  // in arrival order; none touched after
    Held newcomer;
    std::string gives_way;  // empty: the newcomer is refused
  };
  const std::vector<Case> cases = {
      {"a non-writer never pushes out a writer",
       {{"plc", plc, true}, {"hmi", hmi, true}},
       {"new", flood, false},
       ""},
      {"a non-writer pushes out a non-writer rather than a writer",
       {{"plc", plc, true}, {"f1", flood, false}},
       {"new", other, false},
       "f1"},
      {"a writer takes a non-writer's place before a writer's",
       {{"plc", plc, true}, {"plc2", plc, true}, {"f1", flood, false}},
       {"new", hmi, true},
       "f1"},
      {"a writer takes a writer's place when only writers hold the share",
       {{"plc", plc, true}, {"hmi", hmi, true}, {"hmi2", hmi, true}},
       {"new", other, true},
       "hmi"},
      {"the peer holding the most gives way, though it arrived last",
       {{"hmi", hmi, false}, {"f1", flood, false}, {"f2", flood, false}},
       {"new", other, false},
       "f1"},
      {"among peers holding as many, the latest arrival gives way",
       {{"hmi", hmi, false}, {"f1", flood, false}, {"o1", other, false}},
       {"new", v4(8), false},
       "o1"},
      {"a peer reconnecting pushes out its own connection, though another came later",
       {{"f1", flood, false}, {"hmi", hmi, false}},
       {"f2", flood, false},
       "f1"},
      {"a writer reconnecting pushes out a non-writer first",
       {{"plc", plc, true}, {"f1", flood, false}},
       {"plc2", plc, true},
       "f1"},
      {"IPv6 peers count by their /64",
       {{"a", v6(1, 1), false}, {"b1", v6(2, 1), false}, {"b2", v6(2, 2), false}},
       {"new", v6(3, 1), false},
       "b1"},
      {"a writer's /64 neighbours count apart from it",
       {{"w", v6(1, 1), true}, {"n1", v6(1, 2), false}},
       {"new", v6(1, 3), false},
       "n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table table(c.held.size());
    for (const Held& h : c.held) ASSERT_TRUE(table.open(h.name, h.address, h.writer));
    const bool taken = table.open(c.newcomer.name, c.newcomer.address, c.newcomer.writer);
    ASSERT_EQ(1u, table.events.size());
    EXPECT_EQ(c.newcomer.address, table.events[0].newcomer);
    if (c.gives_way.empty()) {
      EXPECT_FALSE(taken);
      EXPECT_TRUE(table.closed.empty());
      EXPECT_TRUE(table.events[0].refused);
      EXPECT_EQ(1u, table.slots.refusals());
      EXPECT_EQ(c.held.size(), table.slots.size());
    } else {
      EXPECT_TRUE(taken);
      EXPECT_EQ(std::vector<std::string>{c.gives_way}, table.closed);
      EXPECT_FALSE(table.events[0].refused);
      EXPECT_EQ(1u, table.slots.evictions());
      EXPECT_EQ(c.held.size(), table.slots.size());
    }
  }
}

TEST(ConnectionSlotsTest, APeersLongestIdleConnectionGivesWay) {
  Table table(3);
  ASSERT_TRUE(table.open("f1", v4(99), false));
  ASSERT_TRUE(table.open("f2", v4(99), false));
  ASSERT_TRUE(table.open("hmi", v4(6), false));
  table.touch("f1");  // f2 is now the flood's longest idle
  ASSERT_TRUE(table.open("new", v4(7), false));
  EXPECT_EQ(std::vector<std::string>{"f2"}, table.closed);
}

// A reconnecting flood from one non-writer against a PLC (writer) and an HMI
// (not) that each keep one connection: however often the flood reconnects,
// neither is closed.
TEST(ConnectionSlotsTest, AReconnectingFloodPushesOutOnlyItself) {
  Table table(64);
  ASSERT_TRUE(table.open("plc", v4(5), true));
  ASSERT_TRUE(table.open("hmi", v4(6), false));
  for (int i = 0; i < 2100; ++i) {
    table.open("f" + std::to_string(i), v4(99), false);
    if (i % 10 == 0) table.touch("plc");
  }
  for (const std::string& name : table.closed) EXPECT_EQ('f', name[0]) << name;
  EXPECT_EQ(2100u - 62u, table.slots.evictions());
  EXPECT_EQ(64u, table.slots.size());
}

TEST(ConnectionSlotsTest, SharesCannotEmptyOneAnother) {
  Table table(2);
  const ConnectionSlots::Share observe = table.slots.addShare(3);
  ASSERT_TRUE(table.open("main1", v4(6), false));
  ASSERT_TRUE(table.open("main2", v4(7), false));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(table.open("o" + std::to_string(i), v4(99), false, observe));
  for (const std::string& name : table.closed) EXPECT_EQ('o', name[0]) << name;
  EXPECT_EQ(2u, table.slots.live(0));
  EXPECT_EQ(3u, table.slots.live(observe));
  EXPECT_EQ(5u, table.slots.size());
  EXPECT_EQ(5u, table.slots.limit());
  for (const ConnectionSlots::Event& e : table.events) EXPECT_EQ(observe, e.share);
}

// Connections that release their slot later (after their close ran on
// another strand) are not picked twice and do not count against the share.
TEST(ConnectionSlotsTest, ConnectionsClosingLaterAreNotPickedAgain) {
  Table table(2, /*release_at_once=*/false);
  ASSERT_TRUE(table.open("f1", v4(99), false));
  ASSERT_TRUE(table.open("f2", v4(99), false));
  ASSERT_TRUE(table.open("f3", v4(99), false));
  ASSERT_TRUE(table.open("f4", v4(99), false));
  EXPECT_EQ((std::vector<std::string>{"f1", "f2"}), table.closed);
  EXPECT_EQ(4u, table.slots.size());
  EXPECT_EQ(2u, table.slots.live(0));
  table.touch("f1");  // a late event on a closing connection changes nothing
  table.release("f1");
  table.release("f2");
  EXPECT_EQ(2u, table.slots.size());
  ASSERT_TRUE(table.open("a", v4(6), false));
  EXPECT_EQ("f3", table.closed.back());
  table.release("f3");
  EXPECT_EQ(2u, table.slots.size());
}

}  // namespace

}  // namespace fieldbus
