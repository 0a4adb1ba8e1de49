#pragma once

#include <string>
#include <unordered_map>

struct ifaddrs;

// The network utilities keep the top-level namespace they are known by.
namespace DaemonUtils {

// Network utilities. They keep no state between calls; every function may be
// called from any thread. Integer results are 0 for success and -1 for failure.
class Net {
 public:
  // Interface name -> the interface's first IPv4 address in dotted-decimal text.
  using EthTable = std::unordered_map<std::string, std::string>;

  // The controller's address on the dedicated control link.
  static constexpr const char* kDedicatedLinkControllerIP = "192.168.100.2";
  // The interface of the dedicated control link.
  static constexpr const char* kDedicatedLinkInterface = "enp1s0";
  // The controller's address when the dedicated link is absent.
  static constexpr const char* kLocalControllerIP = "127.0.0.1";
  // The interface get_eth prefers, and the one it never picks.
  static constexpr const char* kPreferredInterface = "enp5s0";
  static constexpr const char* kLoopbackInterface = "lo";

  // The system's interfaces with an IPv4 address (getifaddrs); empty when the
  // list cannot be read.
  static EthTable get_eth_list();
  // Builds the table from an interface address list in its order: entries
  // without an address or not IPv4 are skipped, the first IPv4 address listed
  // for an interface is kept. `list` may be null (empty table).
  static EthTable eth_table_from(const ifaddrs* list);

  // Writes the controller's address into `address`: the dedicated-link address
  // when "enp1s0" has an IPv4 address (returns 0), else "127.0.0.1" (returns -1).
  static int get_vantirserverIP(std::string& address);
  // The same decision on a given table.
  static int select_vantirserverIP(const EthTable& table, std::string& address);
  // The same decision with another interface for the dedicated link.
  static int select_vantirserverIP(const EthTable& table, const std::string& interface, std::string& address);

  // Resolves `host` (a dotted IPv4 address or a name) to its first IPv4
  // address in dotted-decimal text. Returns 0 and sets `address`, or -1 and
  // sets `error` to the resolver's reason. May block on name service.
  static int resolve_ipv4(const std::string& host, std::string& address, std::string& error);

  // Writes an interface name into `name`: "enp5s0" when present, else the first
  // interface other than "lo" in the table's iteration order (returns 0); when
  // there is none, `name` is left as it was (returns -1).
  static int get_eth(std::string& name);
  // The same choice on a given table.
  static int select_eth(const EthTable& table, std::string& name);

  // True when `fd` is a TCP socket in the established state; false for any
  // failure of the query (including a descriptor that is not a TCP socket).
  static bool isTCPEstablished(int fd);
};

}  // namespace DaemonUtils
