/*
 * Builds a table of interface names and their IPv4 addresses from the system's interface list,
 * picks from it the controller's address and an interface to use, resolves host names to IPv4 text
 * and checks whether a TCP socket is established. The get_ functions read a fresh table and hand
 * it to the matching select_ function, which decides on the table alone, so the decisions can be
 * exercised on tables built by hand.
 */
#include "daemon/DaemonUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

// The network utilities keep the top-level namespace they are known by.
namespace DaemonUtils {

namespace {
// The size of the TCP information record that is asked for; its first byte is
// the connection state.
constexpr socklen_t kTcpInfoRequestSize = 104;
// getsockopt may write up to the requested size into `info`, so the record must be at least that
// large.
static_assert(sizeof(tcp_info) >= kTcpInfoRequestSize, "tcp_info holds the requested record");
constexpr unsigned char kTcpStateEstablished = 1;
}  // namespace

Net::EthTable Net::eth_table_from(const ifaddrs* list) {
  EthTable table;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // inet_ntoa answers in a buffer that the next call overwrites: copy at once.
    std::string text(inet_ntoa(address->sin_addr));
    table.emplace(entry->ifa_name, std::move(text));  // keeps an existing entry
  }
  return table;
}

Net::EthTable Net::get_eth_list() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Frees the list on every return path; the table holds its own copies of the strings, so it
  // outlives the list.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  return eth_table_from(owner.get());
}

int Net::select_vantirserverIP(const EthTable& table, std::string& address) {
  return select_vantirserverIP(table, kDedicatedLinkInterface, address);
}

int Net::select_vantirserverIP(const EthTable& table, const std::string& interface, std::string& address) {
  // Only the interface's presence matters, which means it had an IPv4 address: a table with "lo"
  // and "enp1s0" gives the dedicated-link address and 0.
  if (table.count(interface) != 0) {
    address = kDedicatedLinkControllerIP;
    return 0;
  }
  // Even on -1 the caller gets a usable address, the local fallback.
  address = kLocalControllerIP;
  return -1;
}

int Net::get_vantirserverIP(std::string& address) { return select_vantirserverIP(get_eth_list(), address); }

int Net::resolve_ipv4(const std::string& host, std::string& address, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is asked for, and the hints keep only IPv4 stream entries, so each address appears
  // once.
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    error = gai_strerror(status);
    return -1;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text)) == nullptr) continue;
    address = text;
    return 0;
  }
  error = "no IPv4 address";
  return -1;
}

int Net::select_eth(const EthTable& table, std::string& name) {
  if (table.count(kPreferredInterface) != 0) {
    name = kPreferredInterface;
    return 0;
  }
  // With "lo" and "eth0" this picks "eth0"; with "lo" alone it returns -1.
  for (const auto& entry : table) {
    if (entry.first != kLoopbackInterface) {
      name = entry.first;
      return 0;
    }
  }
  return -1;
}

int Net::get_eth(std::string& name) { return select_eth(get_eth_list(), name); }

bool Net::isTCPEstablished(int fd) {
  tcp_info info{};
  // Passed in and written back by the kernel; below 1, not even the state byte came back.
  socklen_t length = kTcpInfoRequestSize;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < 1) return false;
  return info.tcpi_state == kTcpStateEstablished;
}

}  // namespace DaemonUtils
