#pragma once

// `ravix_controller_sim --send ADDRESS:PORT [COMMAND...]`: the client of a
// running simulator's control listener (ControlServer.h).

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

namespace fieldbus {

namespace ravix_sim {

// Sends `words` joined by spaces as one control line, or, without words, each
// line of standard input, and prints every line of the answers on standard
// output. Waits at most 5 s for each answer. Returns the exit status: 0 when
// every answer was "ok", 1 when one was an error or the simulator could not
// be reached or did not answer (said on standard error).
int sendCommands(const std::string& address, const std::vector<std::string>& words);

// "A:P", an IPv6 address in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ravix_sim

}  // namespace fieldbus
