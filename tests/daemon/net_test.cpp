// Network utilities: the interface table built from an interface address
// list, the controller address and interface choices on given tables, the TCP
// state query on loopback sockets, and discovery through the real interface
// list inside a network namespace made for the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "daemon/DaemonUtils.h"

namespace fieldbus {

namespace {

using DaemonUtils::Net;
using EthTable = Net::EthTable;

// One entry of a hand-built interface address list.
struct IfEntry {
  std::string name;
  int family;           // AF_INET, AF_INET6, or 0 for an entry without an address
  std::string address;  // dotted text for AF_INET, textual IPv6 for AF_INET6
};

// An ifaddrs list built from entries, kept alive with its addresses.
class IfList {
 public:
  explicit IfList(const std::vector<IfEntry>& entries) : entries_(entries) {
    nodes_.resize(entries_.size());
    addresses_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      ifaddrs& node = nodes_[i];
      node = ifaddrs{};
      node.ifa_name = const_cast<char*>(entries_[i].name.c_str());
      node.ifa_next = i + 1 < entries_.size() ? &nodes_[i + 1] : nullptr;
      sockaddr_storage& storage = addresses_[i];
      storage = sockaddr_storage{};
      if (entries_[i].family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, entries_[i].address.c_str(), &in->sin_addr), 1);
        node.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
      } else if (entries_[i].family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, entries_[i].address.c_str(), &in6->sin6_addr), 1);
        node.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
      }
    }
  }
  const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_[0]; }

 private:
  std::vector<IfEntry> entries_;
  std::vector<ifaddrs> nodes_;
  std::vector<sockaddr_storage> addresses_;
};

TEST(NetTest, InterfaceTableFromAddressList) {
  struct Case {
    std::string name;
    std::vector<IfEntry> list;
    EthTable expected;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {}},
      {"IPv4 interfaces",
       {{"lo", AF_INET, "127.0.0.1"}, {"enp1s0", AF_INET, "192.168.100.10"}},
       {{"lo", "127.0.0.1"}, {"enp1s0", "192.168.100.10"}}},
      {"IPv6 and address-less entries are skipped",
       {{"enp1s0", AF_INET6, "fe80::1"}, {"wlan0", 0, ""}, {"eth0", AF_INET, "10.0.0.5"}},
       {{"eth0", "10.0.0.5"}}},
      {"the first IPv4 address of an interface is kept",
       {{"eth0", AF_INET6, "2001:db8::5"}, {"eth0", AF_INET, "10.0.0.5"}, {"eth0", AF_INET, "10.0.0.6"}},
       {{"eth0", "10.0.0.5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IfList list(c.list);
    EXPECT_EQ(Net::eth_table_from(list.head()), c.expected);
  }
}

// Controller address from the interface address list: only "enp1s0" with an
// IPv4 address selects the dedicated link.
TEST(NetTest, ControllerAddressChoice) {
  struct Case {
    std::string name;
    std::vector<IfEntry> list;
    int result;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"no interfaces", {}, -1, "127.0.0.1"},
      {"dedicated link among others",
       {{"lo", AF_INET, "127.0.0.1"}, {"enp5s0", AF_INET, "10.1.1.1"}, {"enp1s0", AF_INET, "192.0.2.1"}},
       0,
       "192.168.100.2"},
      {"dedicated link alone", {{"enp1s0", AF_INET, "192.0.2.1"}}, 0, "192.168.100.2"},
      {"no dedicated link", {{"lo", AF_INET, "127.0.0.1"}, {"enp2s0", AF_INET, "10.1.1.1"}}, -1, "127.0.0.1"},
      {"dedicated link with IPv6 only",
       {{"lo", AF_INET, "127.0.0.1"}, {"enp1s0", AF_INET6, "fe80::2"}},
       -1,
       "127.0.0.1"},
      {"similar name only",
       {{"enp1s0.5", AF_INET, "192.0.2.1"}, {"enp1s", AF_INET, "192.0.2.2"}},
       -1,
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IfList list(c.list);
    std::string address = "previous text";
    EXPECT_EQ(Net::select_vantirserverIP(Net::eth_table_from(list.head()), address), c.result);
    EXPECT_EQ(address, c.address);
  }
}

// Another dedicated interface: only that name counts, "enp1s0" no longer does.
TEST(NetTest, ControllerAddressChoiceOnAnotherInterface) {
  const IfList list({{"enp1s0", AF_INET, "192.0.2.1"}, {"eth7", AF_INET, "192.0.2.7"}});
  const Net::EthTable table = Net::eth_table_from(list.head());
  std::string address;
  EXPECT_EQ(Net::select_vantirserverIP(table, "eth7", address), 0);
  EXPECT_EQ(address, "192.168.100.2");
  EXPECT_EQ(Net::select_vantirserverIP(table, "eth8", address), -1);
  EXPECT_EQ(address, "127.0.0.1");
}

// Names resolve to IPv4 text; an address stays as it is; a failure says why.
TEST(NetTest, ResolvesControllerNames) {
  std::string address;
  std::string error;
  EXPECT_EQ(Net::resolve_ipv4("127.0.0.2", address, error), 0);
  EXPECT_EQ(address, "127.0.0.2");
  EXPECT_EQ(Net::resolve_ipv4("localhost", address, error), 0) << error;
  EXPECT_EQ(address.rfind("127.", 0), 0u) << address;
  address = "kept";
  // IPv6 text has no IPv4 address; numeric, so no name service is asked.
  EXPECT_EQ(Net::resolve_ipv4("::1", address, error), -1);
  EXPECT_EQ(address, "kept");
  EXPECT_FALSE(error.empty());
}

TEST(NetTest, InterfaceChoice) {
  struct Case {
    std::string name;
    EthTable table;
    int result;
    std::string chosen;  // the name afterwards; "keep" is its value before
  };
  const std::vector<Case> cases = {
      {"loopback and one other", {{"lo", "127.0.0.1"}, {"wlan0", "10.0.0.2"}}, 0, "wlan0"},
      {"loopback only", {{"lo", "127.0.0.1"}}, -1, "keep"},
      {"empty", {}, -1, "keep"},
      {"preferred among several",
       {{"lo", "127.0.0.1"},
        {"eth0", "10.0.0.2"},
        {"enp5s0", "10.0.0.3"},
        {"enp1s0", "192.0.2.1"},
        {"a", "10.0.0.9"}},
       0,
       "enp5s0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "keep";
    EXPECT_EQ(Net::select_eth(c.table, name), c.result);
    EXPECT_EQ(name, c.chosen);
  }
}

// The interface list of the machine itself: whatever it holds, the table has
// IPv4 text for every entry and the two answers agree with the table.
TEST(NetTest, RealInterfaceListIsConsistent) {
  const EthTable table = Net::get_eth_list();
  for (const auto& entry : table) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, entry.second.c_str(), &parsed), 1) << entry.first << " " << entry.second;
  }
  std::string address;
  EXPECT_EQ(Net::get_vantirserverIP(address), table.count("enp1s0") ? 0 : -1);
  EXPECT_EQ(address, table.count("enp1s0") ? "192.168.100.2" : "127.0.0.1");
}

// ---------------------------------------------------------------------------
// isTCPEstablished on loopback sockets

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A listening socket on an ephemeral loopback port; writes the port.
int listenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  *port = ntohs(address.sin_port);
  return fd;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST(NetTest, TcpEstablishedOnlyForAConnectedSocket) {
  int port = 0;
  Fd listener(listenOnLoopback(&port));
  Fd client(connectTo(port));
  Fd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(server.get(), 0);

  EXPECT_TRUE(Net::isTCPEstablished(client.get()));
  EXPECT_TRUE(Net::isTCPEstablished(server.get()));
  EXPECT_FALSE(Net::isTCPEstablished(listener.get()));

  // The peer closes: the client's side is no longer established.
  server.reset();
  EXPECT_FALSE(Net::isTCPEstablished(client.get()));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  Fd unconnected(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(Net::isTCPEstablished(pipe_read.get()));
  EXPECT_FALSE(Net::isTCPEstablished(udp.get()));
  EXPECT_FALSE(Net::isTCPEstablished(unconnected.get()));
  EXPECT_FALSE(Net::isTCPEstablished(-1));
}

// ---------------------------------------------------------------------------
// Discovery through getifaddrs inside a network namespace

int runShell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string runProbe(const std::string& ns) {
  const std::string command = "ip netns exec " + ns + " " NET_PROBE_PATH " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  return out;
}

// Deletes the namespace when the test ends, also when it fails.
class NamespaceGuard {
 public:
  explicit NamespaceGuard(std::string ns) : ns_(std::move(ns)) {}
  ~NamespaceGuard() { runShell("ip netns delete " + ns_); }

 private:
  std::string ns_;
};

TEST(NetNamespaceTest, DedicatedLinkFoundThroughInterfaceList) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  if (runShell("ip -V") != 0) GTEST_SKIP() << "no ip command";
  const std::string ns = "fbd_net_test_" + std::to_string(::getpid());
  // Both veth ends are made inside the namespace; the host's interfaces are
  // never touched.
  if (runShell("ip netns add " + ns) != 0) GTEST_SKIP() << "cannot make a network namespace here";
  const NamespaceGuard guard(ns);
  ASSERT_EQ(runShell("ip -n " + ns + " link add enp1s0 type veth peer name fbpeer0"), 0);

  // The interface exists but has no IPv4 address yet.
  EXPECT_EQ(runProbe(ns), "-1 127.0.0.1\n");

  ASSERT_EQ(runShell("ip -n " + ns + " addr add 192.0.2.1/24 dev enp1s0"), 0);
  EXPECT_EQ(runProbe(ns), "0 192.168.100.2\n");
}

}  // namespace

}  // namespace fieldbus
