#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

namespace fieldbus {

class BridgeStats;
class ModbusStats;
class EnipStats;
class ExternIORunTime;
class ExternIORavix;
class TraceRing;
class WriteGate;
namespace http_exchange {
struct Peer;
}

// Publishes the register image and the robot link's two states to fieldbus
// clients as XML-RPC methods over HTTP (path /RPC2): the twelve, two read-only
// status methods, "system.multicall" and "system.listMethods". It also serves
// the status page (WebPage), the metrics at GET /metrics (Metrics.h)
// and further read-only GET routes from the same server.
//
// Every request body is read by our own reader and every answer written by our
// own writer (XmlRpcReader.h, XmlRpcWriter.h); xmlrpc-c holds values only. A
// body that cannot be read (malformed, nested deeper than
// xmlrpc_wire::kMaxDepth, with more than xmlrpc_wire::kMaxValues values,
// carrying a document type declaration), an unknown method or bad parameters
// are answered with a fault, counted (refusedRequests()) and logged: the first
// refusal and then at most one entry a second, which says how many were left
// out.
//
// Who may change the register image is the WriteGate's decision
// (setWriteGate()): a call that changes it (a multicall holding one is
// refused whole) from an address not on the writers' allow-list, or through
// the read-only listener (setReadOnlyListener()), is not run; it is answered
// with a fault (XMLRPC_REQUEST_REFUSED_ERROR) that says so, counted and
// warned of. A method counts as changing unless it is one of the known
// reading ones, so a method added later is refused to readers until it is
// listed as reading.
//
// HTTP is served by HttpServer on an io_context that run() runs on the calling
// thread; other servers may share that loop (ioContext()). The rules every
// request passes (sizes, deadlines, browsers' origins) are in HttpExchange.h
// and HttpServer.h.
class ExternIORpc {
 public:
  static constexpr unsigned short kPort = 9602;
  static constexpr const char* kAddress = "0.0.0.0";
  // Connections served at once; the longest idle gives way to a new one. The
  // process needs about this many descriptors more than it uses otherwise;
  // init() raises its soft limit to the hard one.
  static constexpr std::size_t kMaxConnections = 2048;
  // Calls one "system.multicall" may carry.
  static constexpr unsigned int kMaxMulticallCalls = 64;
  // Largest answer body written, a multicall's included (what xmlrpc-c's
  // client reads by default). A call whose answer would pass it is answered
  // with a fault (XMLRPC_LIMIT_EXCEEDED_ERROR) naming it; in a multicall, that
  // call and every later one, while the calls before keep their results.
  // The answer is written into at most this much memory, and only then.
  static constexpr std::size_t kMaxAnswerBytes = 512 * 1024;
  // Values "getTrace" answers in one request: the calls of a multicall share
  // them, so a later "getTrace" in it answers fewer packages (maybe none).
  static constexpr std::size_t kMaxTraceValuesPerRequest = 8000;
  // Room a changing call's answer takes at most (a boolean or an int,
  // wrapped): such a call runs only when this much is left.
  static constexpr std::size_t kWriteAnswerBytes = 256;

  // Neither component is owned. `port` is the HTTP port; tests point it
  // elsewhere, and 0 asks the system for a free one (see boundPort()).
  ExternIORpc(ExternIORunTime* runtime, ExternIORavix* ravix, unsigned short port = kPort);
  // Listens on `address` (an IPv4 or IPv6 literal) only.
  ExternIORpc(ExternIORunTime* runtime, ExternIORavix* ravix, std::string address, unsigned short port);
  ~ExternIORpc();
  ExternIORpc(const ExternIORpc&) = delete;
  ExternIORpc& operator=(const ExternIORpc&) = delete;

  // Builds the method table and the HTTP server and binds the port; false
  // (after an ERROR log entry saying why) when that fails. Never throws. Makes
  // the process ignore SIGPIPE, so a client that drops its connection while
  // being answered cannot end it. A second call replaces the first server; it
  // must not overlap run(). Main thread, before other threads use the service.
  bool init();
  // Runs the io_context on the calling thread, serving every connection,
  // until stop(); then 0 (at once when init() has not succeeded).
  int run();
  // Makes run() return soon, dropping the connections. Any thread.
  void stop();
  // The loop run() runs, for other servers that share the thread.
  boost::asio::io_context& ioContext() { return io_; }
  // Serves `body()` as `content_type` at GET/HEAD `path`, on the loop's
  // thread. Before run().
  void addGetRoute(std::string path, std::string content_type, std::function<std::string()> body);
  // Host names beside IP literals, "localhost" and the machine's own names
  // under which a browser page may change the register image (DNS rebinding
  // is closed for every other name). Before run().
  void setAllowedHosts(std::vector<std::string> hosts);
  // Open HTTP connections. Any thread.
  std::size_t openConnections() const;
  // The gate that decides who may change the register image and counts the
  // refusals; not owned. Without one every client may, and refusals on the
  // read-only listener are counted and warned of by a gate of the service's
  // own. Main thread, before init().
  void setWriteGate(WriteGate* gate);
  // Also serves, at `address` (an IPv4 or IPv6 literal) and `port` (0 picks a
  // free one), the page, /metrics and the reading methods, refusing every
  // method that changes anything whatever the gate says. Its connections
  // share the main listener's limits (HttpServer::shared()). Bound by
  // init(). Main thread, before init().
  void setReadOnlyListener(std::string address, unsigned short port);
  // The read-only listener's bound port after init(); 0 without one.
  unsigned short readOnlyPort() const;
  // XML-RPC calls refused as writes since construction. Any thread.
  uint64_t writesRefused() const;
  // Calls answered since init(), by method name and outcome ("ok" or
  // "fault"); calls of unknown names count under "unknown", calls inside
  // "system.multicall" one each. Any thread after init().
  std::vector<std::tuple<std::string, std::string, uint64_t>> callCounts() const;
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
  // As answer(); with `writes_allowed` false, a call that would change the
  // register image (a multicall holding one included) is not run and nothing
  // is answered.
  std::optional<std::string> answer(std::string_view body, bool writes_allowed);
  // As answer(body, writes_allowed), with the answer body kept within
  // `max_bytes` (at most kMaxAnswerBytes): the HTTP server passes what its
  // memory budget can still hold. A larger answer is the fault naming the
  // limit instead.
  std::optional<std::string> answer(std::string_view body, bool writes_allowed, std::size_t max_bytes);
  // As above, for a request from `peer`: a call that changes the image from a
  // peer that may not write, or through the read-only listener, is answered
  // with a fault and nothing is run.
  std::optional<std::string> answer(std::string_view body, bool writes_allowed, std::size_t max_bytes,
                                    const http_exchange::Peer& peer);
  // As above; sets `*changed` when a call that changes the image (or a
  // multicall holding one) may have run, so that its answer is never
  // dropped. A call that changes the image is run only when the room left
  // holds its answer (kWriteAnswerBytes): otherwise it is answered with the
  // fault for want of room and nothing is done.
  std::optional<std::string> answer(std::string_view body, bool writes_allowed, std::size_t max_bytes,
                                    const http_exchange::Peer& peer, bool* changed);
  // Requests refused for want of room since construction: answers that
  // would pass what the memory budget can hold now (fault -509, "try again
  // later"), changing calls not run for that reason, and requests the HTTP
  // server refused or dropped to free memory (503). Apart from
  // refusedRequests(), which counts refusals for the request's form. Any
  // thread.
  uint64_t refusedForRoom() const;

  // The text served at GET /metrics (Metrics.h), which the constructor
  // routes: the traffic counters, the robot link's state, the calls by method
  // and outcome (callCounts()), the open HTTP connections, the refusals and
  // the process's start time. Any thread; allocates the text only.
  std::string metricsText() const;

  // The traffic counters that "getBridgeStatus" and GET /metrics report; not
  // owned. The exchange loop writes them and the service only reads them, so
  // whoever makes both hands the same counters to each. Without them the
  // traffic counts read as zero. Main thread, before init().
  void setBridgeStats(const BridgeStats* stats) { stats_ = stats; }

  // The packages that "getTrace" answers from; not owned. Without one the
  // method is not offered. Main thread, before init().
  void setTraceRing(const TraceRing* trace) { trace_ = trace; }

  // The Modbus server's counters, which "getBridgeStatus" then reports; not
  // owned. Main thread, before init().
  void setModbusStats(const ModbusStats* stats) { modbus_stats_ = stats; }
  // The EtherNet/IP adapter's counters, which "getBridgeStatus" and /metrics
  // then report; not owned. Main thread, before init().
  void setEnipStats(const EnipStats* stats) { enip_stats_ = stats; }

 private:
  struct Server;
  struct Outcome;
  struct Router;

  // Counts and logs (throttled) one request refused for its form.
  void refuse(int code, const std::string& reason);
  Outcome refused(int code, const std::string& reason);
  // Runs the method `name`, or one of the two system methods; a fault for an
  // unknown name or bad parameters ("system.multicall" is run by answer()
  // alone: here it is a nested one, refused). Counts the call by name and
  // outcome.
  Outcome dispatch(const std::string& name, const xmlrpc_c::paramList& params);
  // Runs `method`, the table's method of `name` (null when there is none).
  Outcome execute(const std::string& name, xmlrpc_c::method* method, const xmlrpc_c::paramList& params);
  // What one request may still take: answer bytes and trace values.
  struct Allowance;
  // Runs one call as dispatch() does, keeping a "getTrace" within the trace
  // values left in `allowance` and taking those it answered.
  Outcome dispatchWithin(const std::string& name, const xmlrpc_c::paramList& params, Allowance& allowance);
  // The whole answer body of a "system.multicall", each call's result written
  // as soon as it is made.
  std::string multicall(const xmlrpc_c::paramList& params, Allowance& allowance);
  // The fault answered for an answer that would pass `max_bytes`.
  std::string tooLargeText(std::size_t max_bytes) const;
  // The fault answered for a changing call not run for want of room.
  std::string notRunText(std::size_t max_bytes) const;
  // Counts and logs an answer that would pass `max_bytes`: for its form
  // when that is the absolute limit, for want of room otherwise.
  void refuseTooLarge(const Allowance& allowance);
  // Counts and logs (throttled, naming the address) one request from
  // `peer` refused for want of room.
  void refuseForRoom(const std::string& reason, const http_exchange::Peer& peer);
  // The method `name` changes something: a method of the table that is not
  // one of the reading ones.
  bool changes(const std::string& name) const;
  // The fault text for the call when `peer` may not make it, else nothing;
  // counts and warns of a refusal.
  std::optional<std::string> refuseWrite(const std::string& method, const xmlrpc_c::paramList& params,
                                         const http_exchange::Peer& peer);

  ExternIORunTime* runtime_;
  ExternIORavix* ravix_;
  std::string address_;
  unsigned short port_;
  const BridgeStats* stats_ = nullptr;
  // One thread runs it: the hint spares the loop waking other threads.
  boost::asio::io_context io_{1};
  std::unique_ptr<Router> router_;
  const TraceRing* trace_ = nullptr;
  const ModbusStats* modbus_stats_ = nullptr;
  const EnipStats* enip_stats_ = nullptr;
  std::unique_ptr<Server> server_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> refused_for_room_{0};
  double start_time_seconds_;            // since the Unix epoch, taken at construction
  std::unique_ptr<WriteGate> own_gate_;  // every client may write
  WriteGate* gate_;                      // own_gate_ unless one is set
  std::string read_only_address_;        // empty: no read-only listener
  unsigned short read_only_port_ = 0;
};

}  // namespace fieldbus
