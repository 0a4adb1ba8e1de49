// Prints what controller address discovery answers on this host, as
// "<result> <address>". The network namespace test runs it inside a namespace.

#include <cstdio>
#include <string>

#include "daemon/DaemonUtils.h"

namespace fieldbus {

int programMain() {
  std::string address;
  const int result = DaemonUtils::Net::get_vantirserverIP(address);
  std::printf("%d %s\n", result, address.c_str());
  return 0;
}

}  // namespace fieldbus

int main() { return fieldbus::programMain(); }
