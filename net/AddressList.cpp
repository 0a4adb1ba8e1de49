#include "net/AddressList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace fieldbus {

namespace net {

namespace {

constexpr int kIpv4Offset = 96;  // bits before an IPv4 address in IPv6 form

// The address's bits from `prefix` on are all zero.
bool hostBitsClear(const Address& address, int prefix) {
  for (int bit = prefix; bit < 128; ++bit) {
    if ((address[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1) return false;
  }
  return true;
}

Address masked(const Address& address, int prefix) {
  Address result{};
  for (int bit = 0; bit < prefix; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const auto mask = static_cast<uint8_t>(1u << (7 - bit % 8));
    result[byte] = static_cast<uint8_t>(result[byte] | (address[byte] & mask));
  }
  return result;
}

}  // namespace

Address fromIpv4(const uint8_t v4[4]) {
  Address address{};
  address[10] = 0xff;
  address[11] = 0xff;
  std::memcpy(address.data() + 12, v4, 4);
  return address;
}

bool isIpv4(const Address& address) {
  return std::all_of(address.begin(), address.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

std::string addressText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isIpv4(address)) {
    inet_ntop(AF_INET, address.data() + 12, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, address.data(), text, sizeof(text));
  }
  return text;
}

std::string parseNetwork(const std::string& text, Network* network) {
  const std::size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  Network result;
  bool v4 = false;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    v4 = true;
    uint8_t bytes[4];
    std::memcpy(bytes, &a4, 4);
    result.base = fromIpv4(bytes);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::memcpy(result.base.data(), &a6, 16);
  } else {
    return "not a numeric IPv4 or IPv6 address (names are not looked up)";
  }
  const int max_prefix = v4 ? 32 : 128;
  int prefix = max_prefix;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    // At most three decimal digits: no sign, no blank, no hexadecimal.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "the prefix length after '/' must be a number from 0 to " + std::to_string(max_prefix);
    }
    prefix = std::stoi(digits);
    if (prefix > max_prefix) {
      return "the prefix length after '/' must be a number from 0 to " + std::to_string(max_prefix);
    }
  }
  result.prefix = v4 ? prefix + kIpv4Offset : prefix;
  if (!hostBitsClear(result.base, result.prefix)) {
    Network meant{masked(result.base, result.prefix), result.prefix};
    return "bits are set after the prefix; the network is " + networkText(meant) +
           ", a single address is written without a prefix";
  }
  *network = result;
  return "";
}

std::string networkText(const Network& network) {
  const bool v4 = isIpv4(network.base) && network.prefix >= kIpv4Offset;
  return addressText(network.base) + "/" + std::to_string(v4 ? network.prefix - kIpv4Offset : network.prefix);
}

bool contains(const Network& network, const Address& address) {
  const bool ipv4_network = network.prefix >= kIpv4Offset && isIpv4(network.base);
  if (ipv4_network != isIpv4(address)) return false;
  return masked(address, network.prefix) == network.base;
}

Address peerGroup(const Address& address) {
  if (isIpv4(address)) return address;
  Address group{};
  std::copy(address.begin(), address.begin() + 8, group.begin());
  return group;
}

bool AddressList::matches(const Address& address) const {
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const Network& network) { return contains(network, address); });
}

}  // namespace net

}  // namespace fieldbus
