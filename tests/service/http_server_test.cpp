// The HTTP server's deadline sweep on a real loopback socket: it wakes only
// when a deadline is due or freed memory is to be handed back, so the loop of
// an idle daemon, or of one with an idle client, sleeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/HttpExchange.h"
#include "service/HttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> noCall(std::string_view, bool, std::size_t) {
  return std::string("<methodResponse/>");
}

// A blocking loopback connection to `port`; the listening socket's backlog
// completes it without the server's loop running.
int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpServerSweep, WakesOnlyWhenADeadlineIsDueOrMemoryIsToBeHandedBack) {
  boost::asio::io_context io;
  http_exchange::Router router(noCall);
  HttpServer server(io, router, 8);
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  server.start();

  // Nothing to time out: no handler runs, so the loop's thread sleeps.
  EXPECT_EQ(0u, io.run_for(3 * HttpServer::kSweepInterval));

  // An idle connection's deadline is seconds away: only its accept runs.
  const int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1u, io.run_for(6 * HttpServer::kSweepInterval));

  // A request that never ends is answered 408 and closed at its deadline,
  // which its first bytes brought forward.
  const std::string partial = "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(static_cast<ssize_t>(partial.size()), ::send(fd, partial.data(), partial.size(), 0));
  const Clock::time_point sent = Clock::now();
  std::string answer;
  bool ended = false;
  while (!ended && Clock::now() - sent < HttpServer::kRequestTimeout + std::chrono::seconds(2)) {
    io.run_for(std::chrono::milliseconds(20));
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) answer.append(buffer, n);
    ended = n == 0;
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "still open after the request deadline";
  EXPECT_EQ(0u, answer.rfind("HTTP/1.1 408", 0)) << answer;
  EXPECT_GE(Clock::now() - sent, HttpServer::kRequestTimeout);

  // The connection closed: the memory it freed is handed back at the next
  // sweep, and then nothing is left to wake for.
  io.run_for(4 * HttpServer::kSweepInterval);
  EXPECT_EQ(0u, io.run_for(3 * HttpServer::kSweepInterval));
}

}  // namespace
