#pragma once

// Starting the real daemon from a test on ports of its own: the daemon listens
// on a free loopback port (--listen 127.0.0.1:0) that the test reads from its
// log, and connects to the controller port the test gives, so that test runs
// side by side on one machine do not collide.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace fieldbus {

namespace test_support {

// The text of the daemon's log entry that names the bound listener.
constexpr const char* kListeningPrefix = "XML-RPC and status page listening on ";

// The daemon's command line: `path`, the loopback controller at
// `controller_port`, a free loopback listener, then `extra`.
inline std::vector<std::string> daemonArgv(const std::string& path, int controller_port,
                                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {path, "--controller", "127.0.0.1:" + std::to_string(controller_port),
                                   "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The port the daemon reports listening on; 0 when no such entry came in
// `limit` (the daemon failed to start, or is still starting).
inline int listeningPort(ChildProcess& daemon, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::optional<std::string> line =
      daemon.waitForLine([](const std::string& l) { return l.rfind(kListeningPrefix, 0) == 0; }, limit);
  if (!line) return 0;
  // "... listening on 127.0.0.1:PORT (why)"
  const std::string endpoint = line->substr(0, line->find(" ("));
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// The daemon's XML-RPC address on loopback.
inline std::string rpcUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/RPC2"; }

}  // namespace test_support

}  // namespace fieldbus
