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
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <xmlrpc-c/registry.hpp>

#include "daemon/Logger.h"
#include "externio/BridgeStats.h"
#include "externio/ExternIORpcMethods.h"
#include "externio/ExternIORpcStatusMethods.h"
#include "externio/ExternIOWebPage.h"

// Frees the error texts that the Abyss functions return. The library exports
// it but its public headers do not declare it.
extern "C" void xmlrpc_strfree(const char* string);

namespace {

// Stack for each connection thread beyond what the registry asks for: the
// call processor's own frames and the sanitizers' larger frames.
constexpr size_t kProcessorStackMargin = 256 * 1024;

std::string takeError(const char* error) {
  std::string text = error != nullptr ? error : "unknown error";
  if (error != nullptr) xmlrpc_strfree(error);
  return text;
}

void logError(const std::string& message, const char* func, int line) {
  Logger::getInstance()->log<Logger::ERROR>(message, func, line);
}

// True when the body may carry a document type declaration, which XML-RPC
// never needs and through which the library's parser would expand nested
// entities without limit. The parser accepts only the upper-case keywords;
// they are matched in any case to be safe. A NUL byte cannot occur in a UTF-8
// document but does in UTF-16 and UTF-32, where the keywords would hide from
// a byte search, so such bodies are refused as well.
bool carriesDocumentType(const char* xml, size_t length) {
  static const char* const kKeywords[] = {"doctype", "entity"};
  if (std::memchr(xml, '\0', length) != nullptr) return true;
  for (size_t i = 0; i + 1 < length; ++i) {
    if (xml[i] != '<' || xml[i + 1] != '!') continue;
    for (const char* keyword : kKeywords) {
      const size_t keyword_length = std::strlen(keyword);
      if (length - (i + 2) < keyword_length) continue;
      if (strncasecmp(xml + i + 2, keyword, keyword_length) == 0) return true;
    }
  }
  return false;
}

// Builds an XML-RPC fault response in a new memory block.
xmlrpc_mem_block* faultResponse(xmlrpc_env* env, int code, const char* text) {
  xmlrpc_env fault;
  xmlrpc_env_init(&fault);
  xmlrpc_env_set_fault(&fault, code, text);
  xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, 0);
  if (!env->fault_occurred) {
    xmlrpc_serialize_fault(env, block, &fault);
    if (env->fault_occurred) {
      xmlrpc_mem_block_free(block);
      block = nullptr;
    }
  }
  xmlrpc_env_clean(&fault);
  return block;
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

// The Abyss HTTP server, the listening socket it accepts on and the registry
// its call processor hands screened requests to. Nothing in it changes while
// the server runs, so the connection threads read it without a lock.
struct ExternIORpc::Server {
  xmlrpc_c::registry registry;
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

  // The HTTP handler's call processor, on a connection thread: screens the raw
  // request and lets the registry parse and execute it. Must not throw: it is
  // called from C.
  static void processCall(xmlrpc_env* env, void* arg, const char* xml, size_t length, TSession* /*session*/,
                          xmlrpc_mem_block** response) {
    const Server* self = static_cast<const Server*>(arg);
    *response = nullptr;
    if (length > xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID)) {
      *response = faultResponse(env, XMLRPC_LIMIT_EXCEEDED_ERROR, "request too large");
      return;
    }
    if (carriesDocumentType(xml, length)) {
      logError("RPC refused a request with a document type declaration", __func__, __LINE__);
      *response =
          faultResponse(env, XMLRPC_REQUEST_REFUSED_ERROR, "document type declarations are not accepted");
      return;
    }
    try {
      std::string answer;
      self->registry.processCall(std::string(xml, length), &answer);
      xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, 0);
      if (env->fault_occurred) return;
      xmlrpc_mem_block_append(env, block, answer.data(), answer.size());
      if (env->fault_occurred) {
        xmlrpc_mem_block_free(block);
        return;
      }
      *response = block;
    } catch (const std::exception& e) {
      xmlrpc_env_set_fault(env, XMLRPC_INTERNAL_ERROR, e.what());
    } catch (...) {
      // Nothing may cross into the C server; the client gets an HTTP error.
      xmlrpc_env_set_fault(env, XMLRPC_INTERNAL_ERROR, "unknown error");
    }
  }
};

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

    auto server = std::make_unique<Server>();
    xmlrpc_c::registry& registry = server->registry;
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
    // Placeholder: the service keeps no count of refused requests yet, so
    // "requestsRefused" answers 0.
    registry.addMethod("getBridgeStatus", xmlrpc_c::methodPtr(new m::GetBridgeStatus(
                                              ravix_, runtime_, stats_.get(), [] { return uint64_t{0}; })));
    registry.addMethod("getRegisterImage", xmlrpc_c::methodPtr(new m::GetRegisterImage(runtime_)));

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

    // Every path but /RPC2 and the status page's gets 404; Abyss would
    // otherwise serve files.
    xmlrpc_server_abyss_set_default_handler(&server->abyss);
    xmlrpc_server_abyss_handler_parms handler;
    std::memset(&handler, 0, sizeof(handler));
    handler.xml_processor = &Server::processCall;
    handler.xml_processor_arg = server.get();
    handler.xml_processor_max_stack = registry.maxStackSize() + kProcessorStackMargin;
    handler.uri_path = "/RPC2";
    handler.chunk_response = false;
    handler.allow_origin = nullptr;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_server_abyss_set_handler3(&env, &server->abyss, &handler, XMLRPC_AHPSIZE(access_ctl_max_age));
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
