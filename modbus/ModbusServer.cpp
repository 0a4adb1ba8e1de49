/*
 * Instantiates the default server template and parses endpoint text. The accepted forms are HOST,
 * HOST:PORT, [IPV6] and [IPV6]:PORT; with no port given, Server::kDefaultPort is used. The outputs
 * are written only on success.
 */
#include "modbus/ModbusServer.h"

#include "modbus/ModbusServerImpl.h"

namespace fieldbus {

namespace modbus {

template class BasicServer<>;

bool parseEndpoint(const std::string& text, std::string* address, uint16_t* port) {
  std::string host = text;
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else {
    const auto colon = text.find(':');
    if (colon != std::string::npos) {
      if (text.find(':', colon + 1) != std::string::npos) return false;  // bare IPv6 needs brackets
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return false;
    }
  }
  // Rejects an empty host, as from "[]" or ":502", and any stray bracket, as in "a]b".
  if (host.empty() || host.find_first_of("[]") != std::string::npos) return false;
  uint16_t value = Server::kDefaultPort;
  if (!port_text.empty()) {
    // At most five digits keeps n from overflowing before the range check: "65536" passes here but
    // fails below, and "0" fails as under 1.
    if (port_text.size() > 5) return false;
    unsigned long n = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n < 1 || n > 65535) return false;
    value = static_cast<uint16_t>(n);
  }
  *address = host;
  *port = value;
  return true;
}

}  // namespace modbus

}  // namespace fieldbus
