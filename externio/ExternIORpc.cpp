#include "externio/ExternIORpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/abyss.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server_abyss.h>
#include <xmlrpc-c/util.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>
#include <xmlrpc-c/registry.hpp>

#include "daemon/Logger.h"
#include "externio/BridgeStats.h"
#include "externio/ExternIORpcMethods.h"
#include "externio/ExternIORpcStatusMethods.h"
#include "externio/ExternIOWebPage.h"
#include "externio/XmlRpcReader.h"
#include "externio/XmlRpcWriter.h"

// Frees the error texts that the Abyss functions return. The library exports
// it but its public headers do not declare it.
extern "C" void xmlrpc_strfree(const char* string);

namespace {

// Stack for each connection thread beyond what Abyss needs itself: reading,
// executing and writing use little and never recurse on the input; the
// margin covers the sanitizers' larger frames.
constexpr size_t kProcessorStackBytes = 256 * 1024;
constexpr std::chrono::seconds kLogInterval{1};

std::string takeError(const char* error) {
  std::string text = error != nullptr ? error : "unknown error";
  if (error != nullptr) xmlrpc_strfree(error);
  return text;
}

void logError(const std::string& message, const char* func, int line) {
  Logger::getInstance()->log<Logger::ERROR>(message, func, line);
}

// Logs the first of a kind of event and then at most one entry each
// kLogInterval, telling how many were left out in between, so that no client
// can flood the log. Any thread.
class ThrottledLog {
 public:
  void log(const std::string& message, const char* func, int line) {
    const auto now = std::chrono::steady_clock::now();
    uint64_t left_out = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (logged_ && now - last_ < kLogInterval) {
        ++left_out_;
        return;
      }
      logged_ = true;
      last_ = now;
      left_out = left_out_;
      left_out_ = 0;
    }
    if (left_out == 0) {
      logError(message, func, line);
    } else {
      logError(message + " (" + std::to_string(left_out) + " more since the last entry, not logged)", func,
               line);
    }
  }

 private:
  std::mutex mutex_;
  bool logged_ = false;                         // guarded by mutex_
  std::chrono::steady_clock::time_point last_;  // guarded by mutex_
  uint64_t left_out_ = 0;                       // guarded by mutex_
};

ThrottledLog& refusalLog() {
  static ThrottledLog log;
  return log;
}

ThrottledLog& httpLog() {
  static ThrottledLog log;
  return log;
}

void ignoreSigpipe() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) {
    logError(std::string("RPC cannot ignore SIGPIPE: ") + std::strerror(errno), __func__, __LINE__);
  }
}

}  // namespace

// The outcome of one call: a result or a fault. Never assigned to:
// xmlrpc-c values refuse assignment once set.
struct ExternIORpc::Outcome {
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

// The methods by name. Filled by init() before the server runs and not
// changed while it does, so the connection threads read it without a lock.
class ExternIORpc::MethodTable {
 public:
  // Adds `method` under `name`; a second method of the same name replaces
  // the first.
  void addMethod(const std::string& name, const xmlrpc_c::methodPtr& method) {
    methods_.erase(name);
    methods_.emplace(name, method);
  }
  // The method of that name (case-sensitive), or null.
  xmlrpc_c::method* find(const std::string& name) const {
    const auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : it->second.operator->();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> list;
    for (const auto& entry : methods_) list.push_back(entry.first);
    return list;
  }

 private:
  std::map<std::string, xmlrpc_c::methodPtr> methods_;
};

// The Abyss HTTP server, the listening socket it accepts on and the method
// table. Nothing in it changes while the server runs, so the connection
// threads read it without a lock.
struct ExternIORpc::Server {
  MethodTable registry;
  TServer abyss{};
  bool abyss_created = false;
  TChanSwitch* chan_switch = nullptr;
  int fd = -1;
  unsigned short port = 0;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ~Server() {
    if (abyss_created) ServerFree(&abyss);
    // The switch was made from our descriptor and leaves closing it to us.
    if (chan_switch != nullptr) ChanSwitchDestroy(chan_switch);
    if (fd >= 0) close(fd);
  }

  // The XML-RPC handler's call processor, on a connection thread: answers the
  // raw body with a body of our own. Must not throw: it is called from C.
  static void processCall(xmlrpc_env* env, void* arg, const char* xml, size_t length, TSession* /*session*/,
                          xmlrpc_mem_block** response) {
    ExternIORpc* self = static_cast<ExternIORpc*>(arg);
    *response = nullptr;
    const std::string answer = self->answer(std::string_view(xml, length));
    xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, 0);
    if (env->fault_occurred) return;  // the client gets an HTTP error
    xmlrpc_mem_block_append(env, block, answer.data(), answer.size());
    if (env->fault_occurred) {
      xmlrpc_mem_block_free(block);
      return;
    }
    *response = block;
  }

  // Abyss (xmlrpc-c 1.33) copies the query string of every request (the text
  // after '?') and never frees the copy, so any client could grow the
  // process without limit by adding one to its requests, on any path. No
  // handler here reads the query, so the copy is freed as soon as the first
  // handler sees the request.
  static void releaseQuery(const TRequestInfo* info) {
    if (info == nullptr || info->query == nullptr) return;
    TRequestInfo* owned = const_cast<TRequestInfo*>(info);
    std::free(const_cast<char*>(owned->query));
    owned->query = nullptr;
  }

  // Runs before every other handler: frees the request's query string (see
  // releaseQuery), then refuses a body declared larger than the reader takes,
  // unread, with HTTP 413, and counts it. Other requests go on to the next
  // handler. Called from C; must not throw.
  static void screenLength(void* arg, TSession* session, abyss_bool* handled) {
    *handled = false;
    const TRequestInfo* info = nullptr;
    SessionGetRequestInfo(session, &info);
    releaseQuery(info);
    if (info == nullptr || info->uri == nullptr || std::strcmp(info->uri, "/RPC2") != 0) return;
    const char* length = RequestHeaderValue(session, "content-length");
    if (length == nullptr) return;
    unsigned long long declared = 0;
    const char* end = length + std::strlen(length);
    const auto parsed = std::from_chars(length, end, declared);
    if (parsed.ec == std::errc() && declared <= xmlrpc_wire::kMaxBodyBytes) return;
    if (parsed.ec != std::errc() && parsed.ec != std::errc::result_out_of_range)
      return;  // the next handler's
    static_cast<ExternIORpc*>(arg)->refuse(XMLRPC_LIMIT_EXCEEDED_ERROR, "body larger than the limit");
    ResponseStatus(session, 413);
    ResponseWriteStart(session);
    ResponseWriteEnd(session);
    *handled = true;
  }
};

// Abyss writes its own diagnostics (for instance "Failed to read from Abyss
// connection" when a client drops a kept-alive connection) to standard output
// through this function; defining it here makes them log entries, throttled,
// so every line on standard output belongs to an entry.
extern "C" void TraceMsg(const char* fmt, ...) {
  char message[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof(message), fmt, args);
  va_end(args);
  // The text may quote what a client sent (a request header, say): control
  // characters, line breaks included, must not reach the log.
  for (char* c = message; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = ' ';
  }
  httpLog().log(std::string("RPC HTTP server: ") + message, __func__, __LINE__);
}

ExternIORpc::ExternIORpc(ExternIORunTime* runtime, ExternIORavix* ravix, unsigned short port)
    : runtime_(runtime), ravix_(ravix), port_(port), stats_(std::make_unique<BridgeStats>()) {}

ExternIORpc::~ExternIORpc() = default;

bool ExternIORpc::init() {
  server_.reset();
  try {
    static std::once_flag global_init;
    static std::string global_error;
    std::call_once(global_init, [] {
      xmlrpc_env env;
      xmlrpc_env_init(&env);
      xmlrpc_server_abyss_global_init(&env);
      if (env.fault_occurred) global_error = env.fault_string;
      xmlrpc_env_clean(&env);
    });
    if (!global_error.empty()) {
      logError("RPC library init failed: " + global_error, __func__, __LINE__);
      return false;
    }
    ignoreSigpipe();
    // Abyss dates every answer with mktime(), which, while TZ is unset, reloads
    // the time zone and replaces glibc's saved TZ text on each call, from
    // several connection threads at once. Naming the default zone explicitly
    // means the same zone and lets those calls find it unchanged.
    if (std::getenv("TZ") == nullptr && setenv("TZ", ":/etc/localtime", 0) != 0) {
      logError(std::string("RPC cannot set TZ: ") + std::strerror(errno), __func__, __LINE__);
    }

    auto server = std::make_unique<Server>();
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
    registry.addMethod("getBridgeStatus",
                       xmlrpc_c::methodPtr(new m::GetBridgeStatus(ravix_, runtime_, stats_.get(),
                                                                  [this] { return refusedRequests(); })));
    registry.addMethod("getRegisterImage", xmlrpc_c::methodPtr(new m::GetRegisterImage(runtime_)));
    if (trace_ != nullptr) registry.addMethod("getTrace", xmlrpc_c::methodPtr(new m::GetTrace(trace_)));

    server->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->fd < 0) {
      logError(std::string("RPC cannot create a socket: ") + std::strerror(errno), __func__, __LINE__);
      return false;
    }
    const int reuse = 1;
    if (setsockopt(server->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
      logError(std::string("RPC cannot set SO_REUSEADDR: ") + std::strerror(errno), __func__, __LINE__);
      return false;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port_);
    if (bind(server->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      logError("RPC cannot bind port " + std::to_string(port_) + ": " + std::strerror(errno), __func__,
               __LINE__);
      return false;
    }
    socklen_t address_length = sizeof(address);
    if (getsockname(server->fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
      logError(std::string("RPC cannot read the bound port: ") + std::strerror(errno), __func__, __LINE__);
      return false;
    }
    server->port = ntohs(address.sin_port);

    const char* error = nullptr;
    ChanSwitchUnixCreateFd(server->fd, &server->chan_switch, &error);
    if (error != nullptr) {
      server->chan_switch = nullptr;
      logError("RPC cannot use the socket: " + takeError(error), __func__, __LINE__);
      return false;
    }
    ServerCreateSwitch(&server->abyss, server->chan_switch, &error);
    if (error != nullptr) {
      logError("RPC cannot create the HTTP server: " + takeError(error), __func__, __LINE__);
      return false;
    }
    server->abyss_created = true;
    ServerSetMaxConn(&server->abyss, kMaxConnections);
    ServerSetMaxConnBacklog(&server->abyss, kMaxConnectionBacklog);
    ServerSetTimeout(&server->abyss, kRequestTimeoutSeconds);
    ServerSetKeepaliveTimeout(&server->abyss, kKeepaliveTimeoutSeconds);
    ServerSetKeepaliveMaxConn(&server->abyss, kKeepaliveMaxRequests);
    // No "Server:" header naming the library and its version: it tells an
    // attacker what to try, and each header line costs Abyss a send() of its
    // own.
    ServerSetAdvertise(&server->abyss, false);

    // Abyss asks the handler added last first; each takes the requests it
    // serves and leaves the others to the one added before it. Every path no
    // handler takes gets 404 from the default handler (Abyss would otherwise
    // serve files). Other paths can be served by adding a handler here.
    xmlrpc_server_abyss_set_default_handler(&server->abyss);
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, xmlrpc_wire::kMaxBodyBytes);
    xmlrpc_server_abyss_handler_parms handler;
    std::memset(&handler, 0, sizeof(handler));
    handler.xml_processor = &Server::processCall;
    handler.xml_processor_arg = this;
    handler.xml_processor_max_stack = kProcessorStackBytes;
    handler.uri_path = "/RPC2";
    handler.chunk_response = false;
    handler.allow_origin = nullptr;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // The size of the parameters up to the last one we set, as the library's
    // XMLRPC_AHPSIZE computes it, without its null-pointer member access.
    const size_t handler_size =
        offsetof(xmlrpc_server_abyss_handler_parms, access_ctl_max_age) + sizeof(handler.access_ctl_max_age);
    xmlrpc_server_abyss_set_handler3(&env, &server->abyss, &handler, handler_size);
    if (env.fault_occurred) {
      logError(std::string("RPC cannot install the XML-RPC handler: ") + env.fault_string, __func__,
               __LINE__);
      xmlrpc_env_clean(&env);
      return false;
    }
    xmlrpc_env_clean(&env);
    if (!ExternIOWebPage::addHandler(&server->abyss)) {
      logError("RPC cannot install the status page handler", __func__, __LINE__);
      return false;
    }

    // Added after the XML-RPC handler, so that it is asked first.
    ServerReqHandler3 screen;
    std::memset(&screen, 0, sizeof(screen));
    screen.handleReq = &Server::screenLength;
    screen.userdata = this;
    abyss_bool added = false;
    ServerAddHandler3(&server->abyss, &screen, &added);
    if (!added) {
      logError("RPC cannot install the request screen", __func__, __LINE__);
      return false;
    }

    ServerInit2(&server->abyss, &error);
    if (error != nullptr) {
      logError("RPC cannot start listening on port " + std::to_string(server->port) + ": " + takeError(error),
               __func__, __LINE__);
      return false;
    }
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

int ExternIORpc::run() {
  if (server_ == nullptr) return 0;
  ServerRun(&server_->abyss);
  return 0;
}

void ExternIORpc::stop() {
  if (server_ != nullptr) ServerTerminate(&server_->abyss);
}

unsigned short ExternIORpc::boundPort() const { return server_ != nullptr ? server_->port : 0; }

uint64_t ExternIORpc::refusedRequests() const { return refused_.load(std::memory_order_relaxed); }

void ExternIORpc::refuse(int code, const std::string& reason) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  refusalLog().log("RPC refused a request: " + reason + " (fault " + std::to_string(code) + ")", __func__,
                   __LINE__);
}

std::string ExternIORpc::answer(std::string_view body) {
  try {
    std::optional<xmlrpc_wire::MethodCall> call;
    try {
      call.emplace(xmlrpc_wire::readCall(body));
    } catch (const xmlrpc_wire::ReadError& e) {
      refuse(e.code(), e.what());
      return xmlrpc_wire::writeFault(e.code(), e.what());
    }
    const Outcome outcome = dispatch(call->method, call->params, true);
    if (!outcome.result) return xmlrpc_wire::writeFault(outcome.fault_code, outcome.fault_text);
    try {
      return xmlrpc_wire::writeResponse(*outcome.result);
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

ExternIORpc::Outcome ExternIORpc::dispatch(const std::string& name, const xmlrpc_c::paramList& params,
                                           bool outermost) {
  if (name == "system.multicall") {
    if (!outermost) return refused(XMLRPC_REQUEST_REFUSED_ERROR, "system.multicall may not be nested");
    return multicall(params);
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
  xmlrpc_c::method* method = server_ != nullptr ? server_->registry.find(name) : nullptr;
  if (method == nullptr) return refused(XMLRPC_NO_SUCH_METHOD_ERROR, "no method of that name");
  try {
    xmlrpc_c::value result;
    method->execute(params, &result);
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

ExternIORpc::Outcome ExternIORpc::multicall(const xmlrpc_c::paramList& params) {
  if (params.size() < 1 || params[0].type() != xmlrpc_c::value::TYPE_ARRAY) {
    return refused(XMLRPC_TYPE_ERROR, "system.multicall takes an array of calls");
  }
  const std::vector<xmlrpc_c::value> calls = xmlrpc_c::value_array(params[0]).vectorValueValue();
  if (calls.size() > kMaxMulticallCalls) {
    return refused(XMLRPC_LIMIT_EXCEEDED_ERROR,
                   "system.multicall carries more than " + std::to_string(kMaxMulticallCalls) + " calls");
  }
  std::vector<xmlrpc_c::value> results;
  for (const xmlrpc_c::value& entry : calls) {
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
      xmlrpc_c::paramList list;
      if (call_params != members.end()) {
        for (const xmlrpc_c::value& p : xmlrpc_c::value_array(call_params->second).vectorValueValue())
          list.add(p);
      }
      return dispatch(xmlrpc_c::value_string(name->second), list, false);
    }();
    if (outcome.result) {
      results.push_back(xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{*outcome.result}));
    } else {
      const std::map<std::string, xmlrpc_c::value> fault{
          {"faultCode", xmlrpc_c::value_int(outcome.fault_code)},
          {"faultString", xmlrpc_c::value_string(outcome.fault_text)}};
      results.push_back(xmlrpc_c::value_struct(fault));
    }
  }
  return Outcome::success(xmlrpc_c::value_array(results));
}
