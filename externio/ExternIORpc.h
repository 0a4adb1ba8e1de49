#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <xmlrpc-c/base.hpp>

class BridgeStats;
class ExternIORunTime;
class ExternIORavix;
class TraceRing;

// Publishes the register image and the robot link's two states to fieldbus
// clients as XML-RPC methods over HTTP (path /RPC2): the twelve, two read-only
// status methods, "system.multicall" and "system.listMethods". It also serves
// the status page (ExternIOWebPage) from the same server.
//
// Every request body is read by our own reader and every answer written by our
// own writer (XmlRpcReader.h, XmlRpcWriter.h); xmlrpc-c serves HTTP and holds
// values only. A body that cannot be read (malformed, nested deeper than
// xmlrpc_wire::kMaxDepth, larger than xmlrpc_wire::kMaxBodyBytes, carrying a
// document type declaration), an unknown method or bad parameters are answered
// with a fault, counted (refusedRequests()) and logged: the first refusal and
// then at most one entry a second, which says how many were left out.
//
// The HTTP server bounds what one peer can hold: at most kMaxConnections
// connections are served at once (each a thread whose stack is mostly never
// touched; Abyss misbehaves with 1024, and descriptors stay below select()'s
// 1024), a request must arrive within kRequestTimeoutSeconds and an idle
// kept-alive connection is closed after kKeepaliveTimeoutSeconds.
class ExternIORpc {
 public:
  static constexpr unsigned short kPort = 9602;
  static constexpr unsigned int kMaxConnections = 512;
  static constexpr unsigned int kMaxConnectionBacklog = 128;
  static constexpr unsigned int kRequestTimeoutSeconds = 2;
  static constexpr unsigned int kKeepaliveTimeoutSeconds = 2;
  // Requests one kept-alive connection may carry before Abyss closes it. Its
  // default of 30 makes a busy client reconnect, and the server start a new
  // connection thread, every 30 calls.
  static constexpr unsigned int kKeepaliveMaxRequests = 100000;
  // Calls one "system.multicall" may carry.
  static constexpr unsigned int kMaxMulticallCalls = 64;

  // Neither component is owned. `port` is the HTTP port; tests point it
  // elsewhere, and 0 asks the system for a free one (see boundPort()).
  ExternIORpc(ExternIORunTime* runtime, ExternIORavix* ravix, unsigned short port = kPort);
  ~ExternIORpc();
  ExternIORpc(const ExternIORpc&) = delete;
  ExternIORpc& operator=(const ExternIORpc&) = delete;

  // Builds the method table and the HTTP server and binds the port; false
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
  // Requests refused for their form since construction: unreadable, too deep,
  // too large, with a document type, of an unknown method, or with bad
  // parameters (calls inside "system.multicall" count one each). Any thread.
  uint64_t refusedRequests() const;

  // Answers one request body as the HTTP handler does: the response body, a
  // result or a fault. Socket-free, for the fuzz target; needs init() only for
  // the methods (before it every method is unknown). Any thread; never throws.
  std::string answer(std::string_view body);

  // The traffic counters that "getBridgeStatus" reports, made with the
  // service (their uptime counts from then) and never replaced. The daemon
  // thread writes them; the service only reads them.
  BridgeStats* bridgeStats() { return stats_.get(); }

  // The packages that "getTrace" answers from; not owned. Without one the
  // method is not offered. Main thread, before init().
  void setTraceRing(const TraceRing* trace) { trace_ = trace; }

 private:
  class MethodTable;
  struct Server;
  struct Outcome;

  // Counts and logs (throttled) one request refused for its form.
  void refuse(int code, const std::string& reason);
  Outcome refused(int code, const std::string& reason);
  // Runs the method `name`, or one of the two system methods; a fault for an
  // unknown name or bad parameters. `outermost` is false inside a multicall.
  Outcome dispatch(const std::string& name, const xmlrpc_c::paramList& params, bool outermost);
  Outcome multicall(const xmlrpc_c::paramList& params);

  ExternIORunTime* runtime_;
  ExternIORavix* ravix_;
  unsigned short port_;
  std::unique_ptr<BridgeStats> stats_;
  const TraceRing* trace_ = nullptr;
  std::unique_ptr<Server> server_;
  std::atomic<uint64_t> refused_{0};
};
