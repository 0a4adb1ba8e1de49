#pragma once

#include <memory>

class BridgeStats;
class ExternIORunTime;
class ExternIORavix;

// Publishes the register image and the robot link's two states to fieldbus
// clients as twelve XML-RPC methods over HTTP (path /RPC2), beside them two
// read-only status methods, and serves the status page (ExternIOWebPage) from
// the same server.
//
// The HTTP server bounds what one peer can hold: at most kMaxConnections
// connections are served at once, a request must arrive within
// kRequestTimeoutSeconds and an idle kept-alive connection is closed after
// kKeepaliveTimeoutSeconds, so idle or half-open sockets cannot lock real
// clients out. A request body larger than the library's XML size limit, or one
// that carries a document type declaration, is refused before it is parsed.
class ExternIORpc {
 public:
  static constexpr unsigned short kPort = 9602;
  static constexpr unsigned int kMaxConnections = 64;
  static constexpr unsigned int kMaxConnectionBacklog = 64;
  static constexpr unsigned int kRequestTimeoutSeconds = 3;
  static constexpr unsigned int kKeepaliveTimeoutSeconds = 2;

  // Neither component is owned. `port` is the HTTP port; tests point it
  // elsewhere, and 0 asks the system for a free one (see boundPort()).
  ExternIORpc(ExternIORunTime* runtime, ExternIORavix* ravix, unsigned short port = kPort);
  ~ExternIORpc();
  ExternIORpc(const ExternIORpc&) = delete;
  ExternIORpc& operator=(const ExternIORpc&) = delete;

  // Builds the method registry and the HTTP server and binds the port; false
  // (after an ERROR log entry saying why) when that fails. Never throws. Makes
  // the process ignore SIGPIPE, so a client that drops its connection while
  // being answered cannot end it. A second call replaces the first server; it
  // must not overlap run(). Main thread, before other threads use the service.
  bool init();
  // Serves calls on the calling thread, one connection thread each, until the
  // server stops; then 0 (also when init() has not succeeded).
  int run();
  // Asks a running run() to return once the connections in progress end. Any
  // thread; does nothing before init().
  void stop();
  // The TCP port the server listens on after a successful init(); 0 before.
  unsigned short boundPort() const;
  // The traffic counters that "getBridgeStatus" reports, made with the
  // service (their uptime counts from then) and never replaced. The daemon
  // thread writes them; the service only reads them.
  BridgeStats* bridgeStats() { return stats_.get(); }

 private:
  struct Server;
  ExternIORunTime* runtime_;
  ExternIORavix* ravix_;
  unsigned short port_;
  std::unique_ptr<BridgeStats> stats_;
  std::unique_ptr<Server> server_;
};
