// The writers' allow-list: networks parsed from the command line, the
// addresses they match (IPv4-mapped IPv6 peers included), and the gate that
// counts refused writes and warns at most once a minute per address.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/AddressList.h"
#include "net/WriteGate.h"

namespace fieldbus {

namespace {

// A peer's address from text, in IPv6 form.
net::Address peer(const std::string& text) {
  // Zeroed here and filled by the IPv6 parse below; the IPv4 path returns its own value instead.
  net::Address address{};
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return net::fromIpv4(v4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), address.data()), 1) << text;
  return address;
}

net::Network network(const std::string& text) {
  net::Network n;
  // parseNetwork reports success as an empty message and failure as its reason; the network is
  // returned either way, so a bad case goes on and fails in its checks.
  const std::string error = net::parseNetwork(text, &n);
  EXPECT_EQ(error, "") << text;
  return n;
}

TEST(AddressListTest, NetworksMatchTheAddressesTheyHold) {
  struct Case {
    const char* network;
    const char* shown;  // networkText() of it
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  };
  const std::vector<Case> cases = {
      {"192.168.10.5",
       "192.168.10.5/32",
       {"192.168.10.5", "::ffff:192.168.10.5"},
       {"192.168.10.6", "192.168.10.4", "::192.168.10.5", "fe80::5"}},
      {"192.168.10.0/24",
       "192.168.10.0/24",
       {"192.168.10.0", "192.168.10.255", "::ffff:192.168.10.77"},
       {"192.168.11.0", "192.168.9.255"}},
      {"10.0.0.0/9", "10.0.0.0/9", {"10.127.255.255"}, {"10.128.0.0"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "::ffff:255.255.255.255"}, {"::1", "2001:db8::1"}},
      {"::ffff:127.0.0.1", "127.0.0.1/32", {"127.0.0.1"}, {"127.0.0.2"}},
      {"fd00:1::/64", "fd00:1::/64", {"fd00:1::1", "fd00:1:0:0:ffff::"}, {"fd00:1:0:1::", "10.0.0.1"}},
      {"2001:db8::1/128", "2001:db8::1/128", {"2001:db8::1"}, {"2001:db8::2"}},
      // An IPv6 network holds no IPv4 client, however short its prefix.
      {"::/0", "::/0", {"::1", "2001:db8::1"}, {"10.0.0.1", "::ffff:0.0.0.0"}},
      {"::/1", "::/1", {"::1"}, {"10.0.0.1"}},
      {"::ffff:0:0/96", "0.0.0.0/0", {"10.0.0.1"}, {"::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    const net::Network n = network(c.network);
    EXPECT_EQ(net::networkText(n), c.shown);
    for (const char* address : c.inside) EXPECT_TRUE(net::contains(n, peer(address))) << address;
    for (const char* address : c.outside) EXPECT_FALSE(net::contains(n, peer(address))) << address;
  }
}

// Peers share out the server by group: an IPv4 address alone, an IPv6
// address with its /64.
TEST(AddressListTest, PeersAreGroupedByIpv4AddressOrIpv6Slash64) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
      {"::10.0.0.1", "::10.0.0.2", true},  // IPv4-compatible is plain IPv6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.same, net::peerGroup(peer(c.a)) == net::peerGroup(peer(c.b))) << c.a << " " << c.b;
  }
  // An IPv6 group is the address with its last 64 bits cleared: 2001:db8:1:2:3:4:5:6 becomes
  // 2001:db8:1:2::.
  EXPECT_EQ(peer("2001:db8:1:2::"), net::peerGroup(peer("2001:db8:1:2:3:4:5:6")));
}

TEST(AddressListTest, RefusesWhatIsNoNumericNetwork) {
  struct Case {
    const char* text;
    const char* reason;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"", "not a numeric IPv4 or IPv6 address"},
      {"plc.cell", "not a numeric IPv4 or IPv6 address"},
      {"192.168.10", "not a numeric IPv4 or IPv6 address"},
      {"010.0.0.1", "not a numeric IPv4 or IPv6 address"},
      {"[::1]", "not a numeric IPv4 or IPv6 address"},
      {"fe80::1%eth0", "not a numeric IPv4 or IPv6 address"},
      {"/24", "not a numeric IPv4 or IPv6 address"},
      {"10.0.0.0/", "the prefix length after '/' must be a number from 0 to 32"},
      {"10.0.0.0/33", "from 0 to 32"},
      {"10.0.0.0/-1", "from 0 to 32"},
      {"10.0.0.0/+8", "from 0 to 32"},
      {"10.0.0.0/ 8", "from 0 to 32"},
      {"10.0.0.0/0x8", "from 0 to 32"},
      {"10.0.0.0/8/8", "from 0 to 32"},
      {"10.0.0.0/0008", "from 0 to 32"},
      {"fd00::/129", "from 0 to 128"},
      {"10.0.0.5/24", "bits are set after the prefix; the network is 10.0.0.0/24"},
      {"fd00::1/64", "the network is fd00::/64"},
  };
  for (const Case& c : cases) {
    net::Network n;
    const std::string error = net::parseNetwork(c.text, &n);
    // The reason is searched for anywhere in the message, so a case may give only a part of it.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
  }
}

TEST(WriteGateTest, WithoutListEveryoneWritesAndWithOneOnlyItsAddresses) {
  // A gate built without a list is unrestricted and lets every address write.
  WriteGate open;
  EXPECT_FALSE(open.restricted());
  EXPECT_TRUE(open.mayWrite(peer("203.0.113.9")));

  net::AddressList writers;
  writers.add(network("192.168.10.5"));
  writers.add(network("fd00:1::/64"));
  WriteGate gate(writers);
  EXPECT_TRUE(gate.restricted());
  EXPECT_TRUE(gate.mayWrite(peer("192.168.10.5")));
  EXPECT_TRUE(gate.mayWrite(peer("::ffff:192.168.10.5")));
  EXPECT_TRUE(gate.mayWrite(peer("fd00:1::42")));
  EXPECT_FALSE(gate.mayWrite(peer("192.168.10.6")));
  EXPECT_FALSE(gate.mayWrite(peer("fd00:2::42")));
  EXPECT_FALSE(gate.mayWrite(net::Address{}));  // an unknown address
}

TEST(WriteGateTest, CountsEveryRefusalAndWarnsOncePerMinutePerAddress) {
  std::vector<std::string> warnings;
  net::AddressList writers;
  writers.add(network("10.0.0.1"));
  // Each warning goes to the callback instead of a log, so the test can count and read them.
  WriteGate gate(writers, [&](const std::string& message) { warnings.push_back(message); });
  // Times are passed into refused(), so the test moves the clock itself and never waits.
  const WriteGate::Clock::time_point t0{};
  const auto plc = peer("10.0.0.2");
  const auto hmi = peer("10.0.0.3");
  using P = WriteGate::Protocol;
  using R = WriteGate::Reason;

  // plc warns at 0 s, and its refusals at 1 s and 59 s fall within the minute, so they are only
  // counted. hmi at 2 s is another address and gets its own warning at once.
  gate.refused(plc, P::kXmlRpc, R::kNotAWriter, "setInputIntData", t0);
  gate.refused(plc, P::kModbus, R::kNotAWriter, "function 16", t0 + std::chrono::seconds(1));
  gate.refused(plc, P::kXmlRpc, R::kNotAWriter, "occupyInput", t0 + std::chrono::seconds(59));
  gate.refused(hmi, P::kXmlRpc, R::kReadOnlyListener, "releaseInput", t0 + std::chrono::seconds(2));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(
      warnings[0],
      "Write refused from 10.0.0.2 over XML-RPC (setInputIntData): the address is not among the writers "
      "(--writers)");
  EXPECT_NE(warnings[1].find("from 10.0.0.3 over XML-RPC (releaseInput): the read-only listener"),
            std::string::npos);

  // At 60 s a full interval has passed since plc's first warning, so it warns again and reports
  // the 1 s and 59 s refusals that were held back.
  gate.refused(plc, P::kModbus, R::kNotAWriter, "function 5", t0 + std::chrono::seconds(60));
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[2].find("over Modbus TCP (function 5)"), std::string::npos);
  EXPECT_NE(warnings[2].find("; 2 more refused from this address since the last warning"), std::string::npos);

  // Counts are per protocol over all addresses: XML-RPC at 0 s, 2 s and 59 s; Modbus at 1 s and 60
  // s.
  EXPECT_EQ(gate.refusedCount(P::kXmlRpc), 3u);
  EXPECT_EQ(gate.refusedCount(P::kModbus), 2u);
}

TEST(WriteGateTest, ManyAddressesShareOneWarningBeyondThoseRemembered) {
  std::size_t warnings = 0;
  std::string last;
  // The list is empty because refused() is called directly here; whether an address may write
  // plays no part.
  WriteGate gate(net::AddressList{}, [&](const std::string& message) {
    ++warnings;
    last = message;
  });
  const WriteGate::Clock::time_point t0{};
  net::Address address = peer("fd00::");
  // Bytes 14 and 15 take i's high and low byte, so each i gives its own address.
  const auto refuse = [&](int i, WriteGate::Clock::time_point at) {
    address[14] = static_cast<uint8_t>(i >> 8);
    address[15] = static_cast<uint8_t>(i & 0xff);
    gate.refused(address, WriteGate::Protocol::kXmlRpc, WriteGate::Reason::kNotAWriter, "setInputIntData",
                 at);
  };
  const int tracked = static_cast<int>(WriteGate::kMaxTracked);
  for (int i = 0; i < tracked + 100; ++i) refuse(i, t0);
  // One each for the remembered addresses, one for all the others.
  EXPECT_EQ(warnings, WriteGate::kMaxTracked + 1);
  EXPECT_NE(last.find("too many addresses to warn of each"), std::string::npos);
  // A minute on, the remembered addresses make room for new ones.
  refuse(tracked + 200, t0 + WriteGate::kWarnInterval);
  EXPECT_EQ(warnings, WriteGate::kMaxTracked + 2);
  EXPECT_EQ(last.find("too many"), std::string::npos);
  // All tracked + 100 refusals at t0 and the one an interval later are counted, though their
  // warnings were merged.
  EXPECT_EQ(gate.refusedCount(WriteGate::Protocol::kXmlRpc), WriteGate::kMaxTracked + 101);
}

}  // namespace

}  // namespace fieldbus
