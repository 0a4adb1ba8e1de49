/*
 * Sends one XML-RPC call through httpPost and reads the answer: an unreadable answer becomes
 * AnswerError naming the method and the daemon, a fault becomes FaultError, and httpPost's
 * TransportError passes through unchanged.
 */
#include "tools/fieldbusctl/DaemonClient.h"

#include "wire/XmlRpcReader.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace fieldbusctl {

xmlrpc_c::value DaemonClient::call(const std::string& method, const xmlrpc_c::paramList& params) {
  const std::string answer = httpPost(host_, port_, path_, xmlrpc_wire::writeCall(method, params), timeout_);
  xmlrpc_wire::MethodResponse response;
  try {
    response = xmlrpc_wire::readResponse(answer);
  } catch (const xmlrpc_wire::ReadError& e) {
    throw AnswerError("unreadable answer to " + method + " from " + where() + ": " + e.what());
  }
  if (response.is_fault) throw FaultError(response.fault_code, response.fault_string);
  return response.value;
}

}  // namespace fieldbusctl

}  // namespace fieldbus
