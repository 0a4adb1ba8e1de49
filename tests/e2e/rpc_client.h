#pragma once

#include <string>
#include <utility>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/client.hpp>
#include <xmlrpc-c/client_transport.hpp>

namespace fieldbus {

namespace e2e {

inline xmlrpc_c::value toValue(int v) { return xmlrpc_c::value_int(v); }
inline xmlrpc_c::value toValue(bool v) { return xmlrpc_c::value_boolean(v); }
inline xmlrpc_c::value toValue(double v) { return xmlrpc_c::value_double(v); }
inline xmlrpc_c::value toValue(const char* v) { return xmlrpc_c::value_string(v); }
inline xmlrpc_c::value toValue(const std::string& v) { return xmlrpc_c::value_string(v); }

// An XML-RPC client of the daemon's service with a per-call time-out, so a
// hung daemon fails the test instead of blocking it.
class RpcClient {
 public:
  explicit RpcClient(const std::string& url)
      : transport_(xmlrpc_c::clientXmlTransport_curl::constrOpt().timeout(5000)),
        client_(&transport_),
        carriage_(url) {}

  // Calls `method` with the arguments in order and returns the answer.
  // Throws girerr::error on a transport failure or a fault answer.
  template <typename... Args>
  xmlrpc_c::value call(const std::string& method, Args&&... args) {
    xmlrpc_c::paramList params;
    (params.add(toValue(std::forward<Args>(args))), ...);
    xmlrpc_c::rpcOutcome outcome;
    client_.call(&carriage_, method, params, &outcome);
    if (!outcome.succeeded()) {
      throw girerr::error("fault from " + method + ": " + outcome.getFault().getDescription());
    }
    return outcome.getResult();
  }

  template <typename... Args>
  bool callBool(const std::string& method, Args&&... args) {
    return xmlrpc_c::value_boolean(call(method, std::forward<Args>(args)...));
  }
  template <typename... Args>
  int callInt(const std::string& method, Args&&... args) {
    return xmlrpc_c::value_int(call(method, std::forward<Args>(args)...));
  }
  template <typename... Args>
  double callDouble(const std::string& method, Args&&... args) {
    return xmlrpc_c::value_double(call(method, std::forward<Args>(args)...));
  }

 private:
  xmlrpc_c::clientXmlTransport_curl transport_;
  xmlrpc_c::client_xml client_;
  xmlrpc_c::carriageParm_curl0 carriage_;
};

}  // namespace e2e

}  // namespace fieldbus
