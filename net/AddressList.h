#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fieldbus {

// Lists of IP networks that a peer's source address is checked against, for
// the writers' allow-list. Socket-free: addresses come in as bytes, networks
// as text from the command line.
namespace net {

// An IP address in IPv6 form: an IPv4 address a.b.c.d is ::ffff:a.b.c.d, so
// that a peer reaching an IPv6 socket from IPv4 (an IPv4-mapped address) and
// one reaching an IPv4 socket are the same address.
using Address = std::array<uint8_t, 16>;

// The IPv4 address with the bytes `v4` (network order) in IPv6 form.
Address fromIpv4(const uint8_t v4[4]);
// True when `address` is an IPv4 address in IPv6 form.
bool isIpv4(const Address& address);
// The address as text: dotted for IPv4, RFC 5952 form for IPv6.
std::string addressText(const Address& address);

// A network: the addresses whose first `prefix` bits (of the IPv6 form)
// equal those of `base`.
struct Network {
  Address base{};
  int prefix = 128;
};

// Parses "ADDRESS[/PREFIX]": a numeric IPv4 or IPv6 address (no name, no
// zone, no brackets) and a prefix length of 0 to 32 (IPv4) or 0 to 128
// (IPv6) in decimal; without one, the address alone. An address with bits
// set after the prefix (10.0.0.5/24) is refused, since it most likely means
// a mistyped prefix. Empty on success, else why not.
std::string parseNetwork(const std::string& text, Network* network);

// `network` as "ADDRESS/PREFIX" with the prefix counted as the address's own
// family counts it (10.0.0.0/24, fd00::/64).
std::string networkText(const Network& network);

// True when `address` lies in `network`. A network written in IPv6 form
// holds IPv6 addresses only (::/0 is every IPv6 address, no IPv4 one),
// unless it lies within the IPv4-mapped addresses (::ffff:0:0/96).
bool contains(const Network& network, const Address& address);

// The addresses that count as one peer where peers share something out: an
// IPv4 address alone, an IPv6 address's /64 (a host is given a /64 and
// picks addresses in it freely). The address with its bits after that
// cleared.
Address peerGroup(const Address& address);

// Several networks; an address matches when it lies in any of them.
class AddressList {
 public:
  void add(const Network& network) { networks_.push_back(network); }
  bool empty() const { return networks_.empty(); }
  std::size_t size() const { return networks_.size(); }
  const std::vector<Network>& networks() const { return networks_; }
  bool matches(const Address& address) const;

 private:
  std::vector<Network> networks_;
};

}  // namespace net

}  // namespace fieldbus
