// Fuzz target for HttpServer's handling of its connections: up to four
// clients on socket pairs, driven by the input as a script of steps (send
// bytes, read some, stop sending, close, open another from one of three peer
// addresses, let time pass), with
// the server's clock under the script's control so that every deadline can
// fire. Each input starts from a new io_context, server and budget (a small
// one, so that it runs out). Checked: the bytes held stay within the budget
// beyond each connection's allowance, and once the server closes, nothing is
// held, no connection is open and nothing waits for a turn.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/HttpExchange.h"
#include "service/HttpServer.h"

namespace fieldbus {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point fake_now;
Clock::time_point fakeClock() { return fake_now; }

constexpr std::size_t kBudget = 64 * 1024;
constexpr std::size_t kMaxClients = 4;

// Answers with a body whose size the request body's first byte chooses, up to
// what it is allowed: so that answers of every size meet the budget.
// A body holding "set" is a write: its answer must not be dropped.
std::optional<std::string> sizedAnswer(std::string_view body, bool writes_allowed, std::size_t max_bytes,
                                       const http_exchange::Peer&, bool* changed) {
  if (!writes_allowed && body.find("set") != std::string_view::npos) return std::nullopt;
  if (body.find("set") != std::string_view::npos) *changed = true;
  const std::size_t wanted = body.empty() ? 10 : static_cast<unsigned char>(body[0]) * 400;
  if (wanted > max_bytes) return std::string("<fault/>");
  return std::string(wanted, 'a');
}

// A few requests the script refers to by number, so that short inputs reach
// whole requests; raw bytes otherwise.
constexpr std::string_view kRequests[] = {
    "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n\x50xyz",
    "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\nContent-Length: "
    "3\r\n\r\n",
    "GET /app.js HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.0\r\n\r\n",
    "\r\n",
    "POST http://127.0.0.1/RPC2 HTTP/1.1\r\nHost: b\r\nContent-Type: text/xml\r\nContent-Length: "
    "1\r\n\r\n\xff",
    "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nContent-Length: 60000\r\n\r\n",
};

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  fake_now = Clock::now();
  boost::asio::io_context io;
  http_exchange::Router router{http_exchange::ChangingRpcHandler(sizedAnswer)};
  router.addGetRoute("/metrics", "text/plain", [] { return std::string(5000, 'm'); });
  auto shared = std::make_shared<HttpServer::Shared>(io, 3, kBudget);
  shared->clock = &fakeClock;
  auto server = std::make_unique<HttpServer>(io, router, shared);
  std::array<int, kMaxClients> clients;
  clients.fill(-1);
  std::size_t opened = 0;
  // Clients come from one of three peer addresses: turns go by peer.
  const auto open = [&](uint8_t peer) {
    if (opened == kMaxClients) return;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
    if (ec) std::abort();
    const uint8_t v4[4] = {10, 0, 0, static_cast<uint8_t>(peer % 3)};
    server->adopt(std::move(socket), net::fromIpv4(v4));
    clients[opened++] = fds[1];
  };
  open(0);
  std::array<char, 4096> sink;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at];
    const uint8_t arg = data[at + 1];
    at += 2;
    const int fd = clients[(op >> 4) % kMaxClients];
    switch (op % 8) {
      case 0: {  // raw bytes, as many as `arg` says
        const std::size_t n = std::min<std::size_t>(arg, size - at);
        if (fd >= 0) (void)!::send(fd, data + at, n, MSG_NOSIGNAL);
        at += n;
        break;
      }
      case 1:  // a known request, `arg` / 8 + 1 times
        if (fd >= 0) {
          const std::string_view request = kRequests[arg % 8];
          for (int i = 0; i <= arg / 8 % 16; ++i)
            (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
        break;
      case 2:  // read up to `arg` * 64 bytes
        if (fd >= 0) (void)!::recv(fd, sink.data(), std::min<std::size_t>(sink.size(), arg * 64u + 1), 0);
        break;
      case 3:  // time passes
        fake_now += std::chrono::milliseconds(arg * 50);
        server->checkDeadlines();
        break;
      case 4:
        if (fd >= 0) ::shutdown(fd, SHUT_WR);
        break;
      case 5:
        if (fd >= 0) {
          ::close(fd);
          clients[(op >> 4) % kMaxClients] = -1;
        }
        break;
      case 6:
        open(arg);
        break;
      default:  // the loop runs on
        break;
    }
    io.poll();
    io.restart();
    // Each connection may hold itself, a read and the last answer it was
    // allowed to make beyond the budget's room.
    if (shared->budget.held() >
        kBudget + kMaxClients * (HttpServer::kConnectionBytes + HttpServer::kReadBytes + 256 * 400))
      std::abort();
    // What the peers hold adds up to what the budget holds.
    std::size_t by_peer = 0;
    for (const auto& peer : shared->peers) by_peer += peer.second.held;
    if (by_peer != shared->budget.held()) std::abort();
  }
  for (int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
  io.poll();
  server->close();
  io.poll();
  if (shared->budget.held() != 0 || shared->slots.size() != 0) std::abort();
  // Closed, the server leaves nothing waiting for a turn or for room.
  if (!shared->turns.empty() || !shared->paused.empty()) std::abort();
  server.reset();
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
