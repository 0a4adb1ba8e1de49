/*
 * Serves XML-RPC calls on the register image over HTTP. init builds a method table and one or two
 * HttpServer listeners on io_, and run drives them. The router hands each request body to answer,
 * which parses the call and lets the write gate and the read-only listener refuse calls that
 * change registers. answer then checks the memory allowance and runs the call, or a
 * system.multicall, through dispatchWithin, dispatch and execute, counting each outcome per
 * method. Refusals add to atomic counters and go to a throttled log. Listener and gate settings
 * must be made before init, which may be called again after stop.
 */
#include "service/ExternIORpc.h"

#include <xmlrpc-c/base.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <xmlrpc-c/registry.hpp>

#include "link/ExternIORavix.h"
#include "log/Logger.h"
#include "log/ThrottledLog.h"
#include "net/WriteGate.h"
#include "service/HttpExchange.h"
#include "service/HttpServer.h"
#include "service/MethodTable.h"
#include "service/Methods.h"
#include "service/Metrics.h"
#include "service/ProcessSetup.h"
#include "service/StatusMethods.h"
#include "stats/BridgeStats.h"
#include "text/Text.h"
#include "wire/XmlRpcReader.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace {

// The longest refusal reason a log entry carries.
constexpr std::size_t kMaxLoggedReason = 512;

// The refusal log's entries are at least this far apart.
constexpr std::chrono::seconds kLogInterval{1};

// The methods that change the register image; a browser page may call them
// only under a trusted host name.
bool changesImage(const std::string& name) {
  // Used only for the browser check in answer and for its changed flag. refuseWrite judges through
  // changes() instead, so these names must match the ones init registers.
  return name == "occupyInput" || name == "releaseInput" || name == "setInputBoolData" ||
         name == "setInputIntData" || name == "setInputDoubleData" || name == "setExternIORange";
}

// The call, or one of the calls of a multicall, would change the image.
bool callChangesImage(const xmlrpc_wire::MethodCall& call) {
  if (changesImage(call.method)) return true;
  // Entries that are not structs or lack a string methodName are skipped here; multicall later
  // answers them with a type fault.
  if (call.method != "system.multicall" || call.params.size() < 1 ||
      call.params[0].type() != xmlrpc_c::value::TYPE_ARRAY) {
    return false;
  }
  for (const xmlrpc_c::value& entry : xmlrpc_c::value_array(call.params[0]).vectorValueValue()) {
    if (entry.type() != xmlrpc_c::value::TYPE_STRUCT) continue;
    const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(entry);
    const auto name = members.find("methodName");
    if (name != members.end() && name->second.type() == xmlrpc_c::value::TYPE_STRING &&
        changesImage(xmlrpc_c::value_string(name->second))) {
      return true;
    }
  }
  return false;
}

// The methods that only read: every client may call them, on either listener.
bool readsOnly(const std::string& name) {
  // changes() treats every registered method missing from this list as one that changes registers.
  // A new reading method must be listed here, or non-writers and the read-only listener are
  // refused it.
  static const char* const kReading[] = {
      "getOutputBoolData",  "getOutputIntData",    "getOutputDoubleData",
      "isInputInUse",       "isConnectController", "getOccupyRelationship",
      "getBridgeStatus",    "getRegisterImage",    "getTrace",
      "system.listMethods",
  };
  for (const char* reading : kReading) {
    if (name == reading) return true;
  }
  return false;
}

void logError(const std::string& message, const char* func, int line) {
  Logger::getInstance()->log<Logger::ERROR>(message, func, line);
}

// A function-local static shared by every ExternIORpc object. C++ makes its first construction
// thread-safe.
ThrottledLog& refusalLog() {
  static ThrottledLog log(kLogInterval);
  return log;
}

}  // namespace

// The outcome of one call: a result or a fault. Never assigned to:
// xmlrpc-c values refuse assignment once set.
struct ExternIORpc::Outcome {
  // A result means success; fault_code and fault_text count only when result is empty.
  std::optional<xmlrpc_c::value> result;
  int fault_code = 0;
  std::string fault_text;

  static Outcome success(const xmlrpc_c::value& value) {
    Outcome outcome;
    outcome.result.emplace(value);
    return outcome;
  }
  static Outcome fault(int code, std::string text) {
    Outcome outcome;
    outcome.fault_code = code;
    outcome.fault_text = std::move(text);
    return outcome;
  }
};

struct ExternIORpc::Router {
  // The handler keeps a raw pointer to the ExternIORpc that owns this Router, so the routes must
  // not be served after that object is gone.
  explicit Router(ExternIORpc* rpc)
      : routes(http_exchange::ChangingRpcHandler(
            [rpc](std::string_view body, bool writes_allowed, std::size_t max_bytes,
                  const http_exchange::Peer& peer,
                  bool* changed) { return rpc->answer(body, writes_allowed, max_bytes, peer, changed); })) {}
  http_exchange::Router routes;
};

// The HTTP server and the method table. The table does not change while the
// server runs.
struct ExternIORpc::Server {
  Server(boost::asio::io_context& io, const http_exchange::Router& router)
      : http(io, router, ExternIORpc::kMaxConnections) {}
  // Declared before http, so http is destroyed first and no handler outlives the table.
  MethodTable registry;
  HttpServer http;
  // The read-only listener, on the same loop, budget and turns as `http`,
  // with slots of its own; null without one.
  std::unique_ptr<HttpServer> read_only;
};

ExternIORpc::ExternIORpc(ExternIORunTime* runtime, ExternIORavix* ravix, unsigned short port)
    : ExternIORpc(runtime, ravix, kAddress, port) {}

// Until setWriteGate names another gate, the gate is this object's own, built with an empty
// address list.
ExternIORpc::ExternIORpc(ExternIORunTime* runtime, ExternIORavix* ravix, std::string address,
                         unsigned short port)
    : runtime_(runtime),
      ravix_(ravix),
      address_(std::move(address)),
      port_(port),
      router_(std::make_unique<Router>(this)),
      start_time_seconds_(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
      own_gate_(std::make_unique<WriteGate>(net::AddressList{},
                                            [](const std::string& message) {
                                              Logger::getInstance()->log<Logger::WARNING>(message, "answer",
                                                                                          __LINE__);
                                            })),
      gate_(own_gate_.get()) {
  // Registered at construction, so the metrics route exists before and across every init.
  addGetRoute(metrics::kPath, metrics::kContentType, [this] { return metricsText(); });
}

ExternIORpc::~ExternIORpc() = default;

bool ExternIORpc::init() {
  try {
    process_setup::ignoreSigpipe();
    process_setup::raiseDescriptorLimit();
    // A repeated init closes the old listeners and drops the old server before binding new ones,
    // so the same ports can be taken again.
    if (server_ != nullptr && server_->read_only != nullptr) server_->read_only->close();
    if (server_ != nullptr) server_->http.close();
    server_.reset();
    // Needed after an earlier run was ended by stop, or io_.run would return at once.
    io_.restart();
    auto server = std::make_unique<Server>(io_, router_->routes);
    MethodTable& registry = server->registry;
    namespace m = EXTERN_IO_RPC_METHOD;
    registry.addMethod("occupyInput", xmlrpc_c::methodPtr(new m::OccupyInput(runtime_)));
    registry.addMethod("releaseInput", xmlrpc_c::methodPtr(new m::ReleaseInput(runtime_)));
    registry.addMethod("getOutputBoolData", xmlrpc_c::methodPtr(new m::GetOutputBoolData(runtime_)));
    registry.addMethod("getOutputIntData", xmlrpc_c::methodPtr(new m::GetOutputIntData(runtime_)));
    registry.addMethod("getOutputDoubleData", xmlrpc_c::methodPtr(new m::GetOutputDoubleData(runtime_)));
    registry.addMethod("setInputBoolData", xmlrpc_c::methodPtr(new m::SetInputBoolData(runtime_)));
    registry.addMethod("setInputIntData", xmlrpc_c::methodPtr(new m::SetInputIntData(runtime_)));
    registry.addMethod("setInputDoubleData", xmlrpc_c::methodPtr(new m::SetInputDoubleData(runtime_)));
    registry.addMethod("isInputInUse", xmlrpc_c::methodPtr(new m::IsInputInUse(ravix_)));
    registry.addMethod("isConnectController", xmlrpc_c::methodPtr(new m::IsConnectController(ravix_)));
    registry.addMethod("setExternIORange", xmlrpc_c::methodPtr(new m::SetExternIORange(runtime_)));
    registry.addMethod("getOccupyRelationship", xmlrpc_c::methodPtr(new m::GetOccupyRelationship(runtime_)));
    // The lambdas read gate_ and the listener state when the status is asked for, so a later
    // setWriteGate or re-init shows up there.
    auto* status = new m::GetBridgeStatus(
        ravix_, runtime_, stats_, [this] { return refusedRequests(); }, modbus_stats_, enip_stats_);
    status->setWriteAccess([this] {
      m::WriteAccess access;
      access.restricted = gate_->restricted();
      access.writer_networks = gate_->writers().size();
      if (!read_only_address_.empty()) {
        // An IPv6 address has a colon and is bracketed before the port, for example "::1" on port
        // 8081 becomes "[::1]:8081".
        const bool v6 = read_only_address_.find(':') != std::string::npos;
        access.read_only_listener =
            (v6 ? "[" + read_only_address_ + "]" : read_only_address_) + ":" + std::to_string(readOnlyPort());
      }
      access.writes_refused = gate_->refusedCount(WriteGate::Protocol::kXmlRpc);
      access.modbus_writes_refused = gate_->refusedCount(WriteGate::Protocol::kModbus);
      return access;
    });
    status->setRoomRefusals([this] { return refusedForRoom(); });
    registry.addMethod("getBridgeStatus", xmlrpc_c::methodPtr(status));
    registry.addMethod("getRegisterImage", xmlrpc_c::methodPtr(new m::GetRegisterImage(runtime_)));
    // getTrace is offered only when a trace was set before this init.
    if (trace_ != nullptr) registry.addMethod("getTrace", xmlrpc_c::methodPtr(new m::GetTrace(trace_)));

    std::string error;
    // On failure the new server is discarded with the local pointer, and server_ stays null from
    // the reset above, so run returns at once.
    if (!server->http.listen(address_, port_, &error)) {
      logError("RPC " + error, __func__, __LINE__);
      return false;
    }
    if (!read_only_address_.empty()) {
      server->read_only = std::make_unique<HttpServer>(io_, router_->routes, server->http.shared());
      server->read_only->setReadOnly(true);
      if (!server->read_only->listen(read_only_address_, read_only_port_, &error)) {
        logError("RPC read-only listener " + error, __func__, __LINE__);
        return false;
      }
    }
    // A writer's connections never give way to a non-writer's.
    server->http.setWriterCheck([this](const net::Address& address) { return gate_->mayWrite(address); });
    server->http.start();
    if (server->read_only != nullptr) server->read_only->start();
    // server_ is set only once every step has succeeded.
    server_ = std::move(server);
    return true;
  } catch (const std::exception& e) {
    logError(std::string("RPC init failed: ") + e.what(), __func__, __LINE__);
  } catch (...) {
    // The library reports some failures with exceptions of its own types;
    // init's callers expect false, never an exception.
    logError("RPC init failed", __func__, __LINE__);
  }
  return false;
}

// Blocks until io_ runs out of work or stop is called, and returns 0 in every case. An exception
// that escapes a handler ends the loop and is logged.
int ExternIORpc::run() {
  if (server_ == nullptr) return 0;
  try {
    io_.run();
  } catch (const std::exception& e) {
    logError(std::string("RPC server stopped: ") + e.what(), __func__, __LINE__);
  }
  return 0;
}

// Safe to call from another thread; run returns once the loop stops.
void ExternIORpc::stop() { io_.stop(); }

// 0 before a successful init.
unsigned short ExternIORpc::boundPort() const { return server_ != nullptr ? server_->http.port() : 0; }

void ExternIORpc::addGetRoute(std::string path, std::string content_type, std::function<std::string()> body) {
  router_->routes.addGetRoute(std::move(path), std::move(content_type), std::move(body));
}

void ExternIORpc::setAllowedHosts(std::vector<std::string> hosts) {
  router_->routes.setAllowedHosts(std::move(hosts));
}

// A null gate restores the object's own gate.
void ExternIORpc::setWriteGate(WriteGate* gate) { gate_ = gate != nullptr ? gate : own_gate_.get(); }

// Takes effect at the next init; an empty address means no read-only listener.
void ExternIORpc::setReadOnlyListener(std::string address, unsigned short port) {
  read_only_address_ = std::move(address);
  read_only_port_ = port;
}

unsigned short ExternIORpc::readOnlyPort() const {
  return server_ != nullptr && server_->read_only != nullptr ? server_->read_only->port() : 0;
}

uint64_t ExternIORpc::writesRefused() const { return gate_->refusedCount(WriteGate::Protocol::kXmlRpc); }

std::size_t ExternIORpc::openConnections() const {
  return server_ != nullptr ? server_->http.openConnections() : 0;
}

std::vector<std::tuple<std::string, std::string, uint64_t>> ExternIORpc::callCounts() const {
  if (server_ == nullptr) return {};
  return server_->registry.callCounts();
}

// Relaxed loads and adds are enough: the counters order no other data.
uint64_t ExternIORpc::refusedRequests() const { return refused_.load(std::memory_order_relaxed); }

// Counts every refusal, parse errors included, though the log may drop entries that come faster
// than kLogInterval.
void ExternIORpc::refuse(int code, const std::string& reason) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  // The reason may quote the request (a method name, a value's text).
  refusalLog().log("RPC refused a request: " + text::printable(reason, text::logStyle(kMaxLoggedReason)) +
                       " (fault " + std::to_string(code) + ")",
                   __func__, __LINE__);
}

// With writes allowed the inner answer never returns nullopt, so the dereference always has a
// value.
std::string ExternIORpc::answer(std::string_view body) { return *answer(body, true); }

std::optional<std::string> ExternIORpc::answer(std::string_view body, bool writes_allowed) {
  return answer(body, writes_allowed, kMaxAnswerBytes);
}

// max_bytes bounds the answer's size. trace_values is the register-value budget that every
// getTrace call of one request, multicall included, draws from. peer is held by reference and must
// outlive the Allowance.
struct ExternIORpc::Allowance {
  std::size_t max_bytes;
  std::size_t trace_values;
  const http_exchange::Peer& peer;  // who asked, for the log
};

std::string ExternIORpc::notRunText(std::size_t max_bytes) const {
  return "not run: its answer would pass the " + std::to_string(max_bytes) +
         " bytes the server can hold for it now (the memory budget shared by every connection); nothing was "
         "done, try again later";
}

void ExternIORpc::refuseTooLarge(const Allowance& allowance) {
  // An allowance of the full kMaxAnswerBytes means the answer is too large in itself and counts as
  // an ordinary refusal. A smaller one means the server's shared memory budget was short, which
  // counts in refused_for_room_.
  if (allowance.max_bytes >= kMaxAnswerBytes) {
    refuse(XMLRPC_LIMIT_EXCEEDED_ERROR, tooLargeText(allowance.max_bytes));
  } else {
    refuseForRoom(tooLargeText(allowance.max_bytes), allowance.peer);
  }
}

void ExternIORpc::refuseForRoom(const std::string& reason, const http_exchange::Peer& peer) {
  refused_for_room_.fetch_add(1, std::memory_order_relaxed);
  static ThrottledLog log(kLogInterval);
  log.log(
      "RPC refused a request from " + (peer.known ? net::addressText(peer.address) : std::string("unknown")) +
          " for want of memory: " + reason + " (fault " + std::to_string(XMLRPC_LIMIT_EXCEEDED_ERROR) + ")",
      __func__, __LINE__);
}

uint64_t ExternIORpc::refusedForRoom() const {
  // Adds the HTTP server's own refusals for room to the ones counted here.
  return refused_for_room_.load(std::memory_order_relaxed) +
         (server_ != nullptr ? server_->http.refusedForRoom() : 0);
}

std::string ExternIORpc::tooLargeText(std::size_t max_bytes) const {
  if (max_bytes >= kMaxAnswerBytes) {
    return "the answer would pass the limit of " + std::to_string(kMaxAnswerBytes) +
           " bytes an answer may take";
  }
  return "the answer would pass the " + std::to_string(max_bytes) +
         " bytes the server can hold for it now (the memory budget shared by every connection); try again "
         "later";
}

std::optional<std::string> ExternIORpc::answer(std::string_view body, bool writes_allowed,
                                               std::size_t max_bytes) {
  return answer(body, writes_allowed, max_bytes, http_exchange::Peer{});
}

std::optional<std::string> ExternIORpc::answer(std::string_view body, bool writes_allowed,
                                               std::size_t max_bytes, const http_exchange::Peer& peer) {
  return answer(body, writes_allowed, max_bytes, peer, nullptr);
}

std::optional<std::string> ExternIORpc::answer(std::string_view body, bool writes_allowed,
                                               std::size_t max_bytes, const http_exchange::Peer& peer,
                                               bool* changed) {
  // The caller's limit is never allowed above kMaxAnswerBytes.
  Allowance allowance{std::min(max_bytes, kMaxAnswerBytes), kMaxTraceValuesPerRequest, peer};
  try {
    std::optional<xmlrpc_wire::MethodCall> call;
    try {
      call.emplace(xmlrpc_wire::readCall(body));
    } catch (const xmlrpc_wire::ReadError& e) {
      refuse(e.code(), e.what());
      return xmlrpc_wire::writeFault(e.code(), e.what());
    }
    // nullopt tells the HTTP layer the call was not run, leaving it to decide what the client
    // gets.
    if (!writes_allowed && callChangesImage(*call)) return std::nullopt;
    if (std::optional<std::string> refusal = refuseWrite(call->method, call->params, peer)) {
      return xmlrpc_wire::writeFault(XMLRPC_REQUEST_REFUSED_ERROR, *refusal);
    }
    // From here on a call that changes something may run: its answer must
    // reach the client (the HTTP server keeps it however short of memory).
    if (changed != nullptr && callChangesImage(*call)) *changed = true;
    // The multicall is counted here because execute refuses any system.multicall it is given.
    // well_formed repeats the tests multicall itself makes (an array of at most kMaxMulticallCalls
    // calls).
    if (call->method == "system.multicall") {
      const bool well_formed = call->params.size() >= 1 &&
                               call->params[0].type() == xmlrpc_c::value::TYPE_ARRAY &&
                               xmlrpc_c::value_array(call->params[0]).size() <= kMaxMulticallCalls;
      if (server_ != nullptr) {
        MethodTable::Counter& counter = server_->registry.counterOf(call->method);
        (well_formed ? counter.ok : counter.fault).fetch_add(1, std::memory_order_relaxed);
      }
      return multicall(call->params, allowance);
    }
    // A single changing call needs kWriteAnswerBytes of room; with less it is refused before it
    // touches the registers.
    if (changes(call->method) && allowance.max_bytes < kWriteAnswerBytes) {
      // Its answer could not be held: not run, rather than applied and
      // then answered with a fault.
      refuseForRoom(notRunText(allowance.max_bytes), allowance.peer);
      return xmlrpc_wire::writeFault(XMLRPC_LIMIT_EXCEEDED_ERROR, notRunText(allowance.max_bytes));
    }
    const Outcome outcome = dispatchWithin(call->method, call->params, allowance);
    if (!outcome.result) return xmlrpc_wire::writeFault(outcome.fault_code, outcome.fault_text);
    // The answer is limited to the allowance; going past it raises TooLarge, so an oversized
    // result is refused rather than sent.
    try {
      return xmlrpc_wire::writeResponse(*outcome.result, allowance.max_bytes);
    } catch (const xmlrpc_wire::TooLarge&) {
      refuseTooLarge(allowance);
      return xmlrpc_wire::writeFault(XMLRPC_LIMIT_EXCEEDED_ERROR, tooLargeText(allowance.max_bytes));
    } catch (const std::invalid_argument& e) {
      // For instance a robot output register holding NaN, which XML-RPC
      // cannot carry.
      return xmlrpc_wire::writeFault(XMLRPC_INTERNAL_ERROR,
                                     std::string("the answer cannot be written: ") + e.what());
    }
  } catch (...) {
    // Out of memory while building an answer; the writer's fault needs little.
    return xmlrpc_wire::writeFault(XMLRPC_INTERNAL_ERROR, "the request could not be answered");
  }
}

// Before init, with no server, nothing counts as changing. An unknown method is not changing
// either, so it passes the gate and gets a no-such-method fault.
bool ExternIORpc::changes(const std::string& name) const {
  if (readsOnly(name) || name == "system.multicall") return false;
  return server_ != nullptr && server_->registry.find(name) != nullptr;
}

std::optional<std::string> ExternIORpc::refuseWrite(const std::string& method,
                                                    const xmlrpc_c::paramList& params,
                                                    const http_exchange::Peer& peer) {
  // On the normal listener with an unrestricted gate every call passes without any scan.
  if (!peer.read_only && !gate_->restricted()) return std::nullopt;
  // The call, or any call of a multicall, that changes something.
  const std::string* changing = changes(method) ? &method : nullptr;
  std::string inner;
  // Of a multicall, only the first inner call that changes something is reported.
  if (changing == nullptr && method == "system.multicall" && params.size() >= 1 &&
      params[0].type() == xmlrpc_c::value::TYPE_ARRAY) {
    for (const xmlrpc_c::value& entry : xmlrpc_c::value_array(params[0]).vectorValueValue()) {
      if (entry.type() != xmlrpc_c::value::TYPE_STRUCT) continue;
      const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(entry);
      const auto name = members.find("methodName");
      if (name == members.end() || name->second.type() != xmlrpc_c::value::TYPE_STRING) continue;
      inner = xmlrpc_c::value_string(name->second);
      if (changes(inner)) {
        changing = &inner;
        break;
      }
    }
  }
  if (changing == nullptr) return std::nullopt;
  // Writers pass only on the normal listener; the read-only listener refuses even a writer's
  // changing call.
  if (!peer.read_only && peer.known && gate_->mayWrite(peer.address)) return std::nullopt;
  // `changing` names a method of the table, never text the peer made up.
  const std::string what = method == *changing ? method : "system.multicall with " + *changing;
  // The fault is counted against the outer method, so a refused multicall counts once under
  // system.multicall.
  if (server_ != nullptr) server_->registry.counterOf(method).fault.fetch_add(1, std::memory_order_relaxed);
  if (peer.read_only) {
    gate_->refused(peer.address, WriteGate::Protocol::kXmlRpc, WriteGate::Reason::kReadOnlyListener, what);
    return std::string("this listener is read-only: ") + what +
           " changes the registers and is not served here; nothing was done";
  }
  gate_->refused(peer.address, WriteGate::Protocol::kXmlRpc, WriteGate::Reason::kNotAWriter, what);
  const std::string address = peer.known ? net::addressText(peer.address) : "unknown";
  return "this address (" + address + ") may not write: " + what +
         " changes the registers, which only the daemon's writers (--writers) may do; nothing was done";
}

ExternIORpc::Outcome ExternIORpc::dispatchWithin(const std::string& name, const xmlrpc_c::paramList& params,
                                                 Allowance& allowance) {
  // Only a getTrace whose second parameter is a register array is rewritten; any other call goes
  // to dispatch unchanged.
  if (name != "getTrace" || params.size() < 2 || params[1].type() != xmlrpc_c::value::TYPE_ARRAY) {
    return dispatch(name, params);
  }
  // At most the packages the values left allow: each takes one value per
  // register, its sequence number and its time.
  const std::size_t registers = xmlrpc_c::value_array(params[1]).size();
  // With an allowance of 10000 values and 3 registers, packages is 10000 / 5 = 2000. The added 2
  // also keeps an empty register list from dividing by zero.
  std::size_t packages = allowance.trace_values / (registers + 2);
  int64_t asked = -1;  // none
  if (params.size() > 2 && params[2].type() == xmlrpc_c::value::TYPE_INT) {
    asked = xmlrpc_c::value_int(params[2]);
  } else if (params.size() > 2 && params[2].type() == xmlrpc_c::value::TYPE_I8) {
    asked = xmlrpc_c::value_i8(params[2]);
  }
  // A non-negative count the caller asked for can only lower the cap; for example, 500 asked of
  // the 2000 allowed gives 500.
  if (asked >= 0) packages = std::min(packages, static_cast<std::size_t>(asked));
  xmlrpc_c::paramList within;
  within.add(params[0]).add(params[1]);
  // A negative count, or a third parameter of another type, is passed on as given; otherwise the
  // capped count replaces or supplies it.
  if (params.size() > 2 && asked < 0) {
    within.add(params[2]);  // the method refuses it
  } else {
    within.add(xmlrpc_c::value_i8(static_cast<xmlrpc_int64>(packages)));
  }
  for (unsigned int i = 3; i < params.size(); ++i) within.add(params[i]);
  Outcome outcome = dispatch(name, within);
  if (outcome.result && outcome.result->type() == xmlrpc_c::value::TYPE_STRUCT) {
    const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(*outcome.result);
    const auto seq = members.find("seq");
    if (seq != members.end() && seq->second.type() == xmlrpc_c::value::TYPE_ARRAY) {
      // For example, 500 returned packages of 3 registers take 2500 values, leaving 7500 for later
      // getTrace calls of the same multicall.
      const std::size_t taken = xmlrpc_c::value_array(seq->second).size() * (registers + 2);
      // The min keeps the unsigned budget from wrapping below zero.
      allowance.trace_values -= std::min(taken, allowance.trace_values);
    }
  }
  return outcome;
}

ExternIORpc::Outcome ExternIORpc::dispatch(const std::string& name, const xmlrpc_c::paramList& params) {
  // Before init there is no table: system.listMethods still answers, and every other name gets
  // no-such-method.
  if (server_ == nullptr) return execute(name, nullptr, params);
  const MethodTable::Found found = server_->registry.lookup(name);
  Outcome outcome = execute(name, found.method, params);
  (outcome.result ? found.counter.ok : found.counter.fault).fetch_add(1, std::memory_order_relaxed);
  return outcome;
}

ExternIORpc::Outcome ExternIORpc::execute(const std::string& name, xmlrpc_c::method* method,
                                          const xmlrpc_c::paramList& params) {
  if (name == "system.multicall") {
    // answer() runs the outermost one itself.
    return refused(XMLRPC_REQUEST_REFUSED_ERROR, "system.multicall may not be nested");
  }
  if (name == "system.listMethods") {
    std::vector<xmlrpc_c::value> names;
    if (server_ != nullptr) {
      for (const std::string& method : server_->registry.names())
        names.push_back(xmlrpc_c::value_string(method));
    }
    names.push_back(xmlrpc_c::value_string("system.listMethods"));
    names.push_back(xmlrpc_c::value_string("system.multicall"));
    return Outcome::success(xmlrpc_c::value_array(names));
  }
  // Faults and out_of_range from a method are logged and counted as refusals; other exceptions are
  // returned as internal faults without that count.
  if (method == nullptr) return refused(XMLRPC_NO_SUCH_METHOD_ERROR, "no method of that name");
  try {
    xmlrpc_c::value result;
    method->execute(params, &result);
    // A method that returns without setting its result is answered with a fault instead of an
    // empty value.
    if (!result.isInstantiated()) return Outcome::fault(XMLRPC_INTERNAL_ERROR, "the method gave no answer");
    return Outcome::success(result);
  } catch (const xmlrpc_c::fault& f) {
    return refused(f.getCode(), f.getDescription());
  } catch (const std::out_of_range& e) {
    return refused(XMLRPC_INTERNAL_ERROR, e.what());
  } catch (const std::exception& e) {
    return Outcome::fault(XMLRPC_INTERNAL_ERROR, e.what());
  } catch (...) {
    return Outcome::fault(XMLRPC_INTERNAL_ERROR, "unknown error");
  }
}

ExternIORpc::Outcome ExternIORpc::refused(int code, const std::string& reason) {
  refuse(code, reason);
  return Outcome::fault(code, reason);
}

std::string ExternIORpc::multicall(const xmlrpc_c::paramList& params, Allowance& allowance) {
  if (params.size() < 1 || params[0].type() != xmlrpc_c::value::TYPE_ARRAY) {
    const Outcome outcome = refused(XMLRPC_TYPE_ERROR, "system.multicall takes an array of calls");
    return xmlrpc_wire::writeFault(outcome.fault_code, outcome.fault_text);
  }
  const std::vector<xmlrpc_c::value> calls = xmlrpc_c::value_array(params[0]).vectorValueValue();
  if (calls.size() > kMaxMulticallCalls) {
    const Outcome outcome =
        refused(XMLRPC_LIMIT_EXCEEDED_ERROR,
                "system.multicall carries more than " + std::to_string(kMaxMulticallCalls) + " calls");
    return xmlrpc_wire::writeFault(outcome.fault_code, outcome.fault_text);
  }
  // Each result is written as soon as it is made, so that no more than one
  // call's values and the answer so far are held; room is kept for a short
  // fault for every call.
  constexpr std::size_t kFaultEntryBytes = 512;
  // For example, a limit of 100000 bytes and 10 calls keeps 5120 bytes for faults, so results may
  // fill up to 94880. When the faults' room reaches the whole limit, results_limit is 0.
  const std::size_t fault_room = calls.size() * kFaultEntryBytes;
  const std::size_t results_limit = allowance.max_bytes > fault_room ? allowance.max_bytes - fault_room : 0;
  std::string out = xmlrpc_wire::kResponseOpening;
  out += "<value><array><data>";
  bool full = false;
  // Each fault may take at most kFaultEntryBytes past where it starts. If it cannot be written
  // that way, a plain fault with fixed text is written with no limit.
  const auto appendFault = [&](int code, const std::string& text) {
    const std::size_t mark = out.size();
    const std::map<std::string, xmlrpc_c::value> fault{{"faultCode", xmlrpc_c::value_int(code)},
                                                       {"faultString", xmlrpc_c::value_string(text)}};
    try {
      xmlrpc_wire::appendValue(out, xmlrpc_c::value_struct(fault), mark + kFaultEntryBytes);
    } catch (const std::exception&) {
      out.resize(mark);
      const std::map<std::string, xmlrpc_c::value> plain{
          {"faultCode", xmlrpc_c::value_int(code)},
          {"faultString", xmlrpc_c::value_string("the call failed; its fault cannot be written")}};
      xmlrpc_wire::appendValue(out, xmlrpc_c::value_struct(plain), SIZE_MAX);
    }
  };
  for (const xmlrpc_c::value& entry : calls) {
    // Once one result has overflowed, the calls after it are not run; each gets a fault instead.
    if (full) {
      // Not run: its answer could not be sent.
      appendFault(XMLRPC_LIMIT_EXCEEDED_ERROR, tooLargeText(allowance.max_bytes));
      continue;
    }
    const Outcome outcome = [&] {
      if (entry.type() != xmlrpc_c::value::TYPE_STRUCT) {
        return refused(XMLRPC_TYPE_ERROR, "a call in system.multicall is a struct of methodName and params");
      }
      const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(entry);
      const auto name = members.find("methodName");
      const auto call_params = members.find("params");
      if (name == members.end() || name->second.type() != xmlrpc_c::value::TYPE_STRING ||
          (call_params != members.end() && call_params->second.type() != xmlrpc_c::value::TYPE_ARRAY)) {
        return refused(XMLRPC_TYPE_ERROR, "a call in system.multicall is a struct of methodName and params");
      }
      const std::string method = xmlrpc_c::value_string(name->second);
      // The room check uses the answer written so far, so a changing call late in a long multicall
      // can be refused even though it would have succeeded alone.
      if (changes(method) && out.size() + kWriteAnswerBytes > results_limit) {
        // Its result could not be held: not run, rather than applied and
        // then answered with a fault.
        refuseForRoom(notRunText(allowance.max_bytes), allowance.peer);
        return Outcome::fault(XMLRPC_LIMIT_EXCEEDED_ERROR, notRunText(allowance.max_bytes));
      }
      xmlrpc_c::paramList list;
      if (call_params != members.end()) {
        for (const xmlrpc_c::value& p : xmlrpc_c::value_array(call_params->second).vectorValueValue())
          list.add(p);
      }
      // The shared allowance lets the trace budget span every call of the multicall.
      return dispatchWithin(method, list, allowance);
    }();
    if (!outcome.result) {
      appendFault(outcome.fault_code, outcome.fault_text);
      continue;
    }
    const std::size_t mark = out.size();
    try {
      // A successful result is wrapped in a one-element array, while a failed call's entry is a
      // fault struct.
      out += "<value><array><data>";
      xmlrpc_wire::appendValue(out, *outcome.result, results_limit);
      out += "</data></array></value>";
    } catch (const xmlrpc_wire::TooLarge&) {
      // The half-written entry is cut off before its fault is added, so the answer stays
      // well-formed XML.
      out.resize(mark);
      full = true;
      refuseTooLarge(allowance);
      appendFault(XMLRPC_LIMIT_EXCEEDED_ERROR, tooLargeText(allowance.max_bytes));
    } catch (const std::invalid_argument& e) {
      out.resize(mark);
      appendFault(XMLRPC_INTERNAL_ERROR, std::string("the answer cannot be written: ") + e.what());
    }
  }
  out += "</data></array></value>";
  out += xmlrpc_wire::kResponseClosing;
  return out;
}

}  // namespace fieldbus
