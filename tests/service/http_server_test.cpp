// The HTTP server on a real loopback socket (the deadline sweep wakes only
// when a deadline is due or freed memory is to be handed back, so the loop of
// an idle daemon, or of one with an idle client, sleeps) and on socket pairs
// with a clock of the test's own (empty lines, clients that take no answers),
// and the order of turns between peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/HttpExchange.h"
#include "service/HttpServer.h"

namespace fieldbus {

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

// With the server's clock in the test's hand, on socket pairs: empty lines
// are no activity (the idle deadline stays where the last request put it),
// and a client that does not take its answers is not read further and is
// closed at the answer deadline.
class HttpServerClockTest : public ::testing::Test {
 protected:
  static Clock::time_point now;
  static Clock::time_point clock() { return now; }

  void SetUp() override {
    now = Clock::now();
    shared_ = std::make_shared<HttpServer::Shared>(io_, 8);
    shared_->clock = &clock;
    server_ = std::make_unique<HttpServer>(io_, router_, shared_);
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    server_->close();
    io_.poll();
  }

  // A client on a socket pair; the server's end is adopted.
  void connectClient() {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
    boost::asio::ip::tcp::socket socket(io_);
    socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
    server_->adopt(std::move(socket));
    client_ = fds[1];
    io_.poll();
    io_.restart();
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    io_.poll();
    io_.restart();
  }
  // Lets `elapsed` pass on the server's clock and checks the deadlines.
  void pass(std::chrono::milliseconds elapsed) {
    now += elapsed;
    server_->checkDeadlines();
    io_.poll();
    io_.restart();
  }
  // What the client has received; "closed" appended once the server closed.
  std::string received() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(client_, buffer, sizeof buffer, 0)) > 0) all.append(buffer, n);
    if (n == 0) all += "closed";
    return all;
  }

  boost::asio::io_context io_;
  http_exchange::Router router_{noCall};
  std::shared_ptr<HttpServer::Shared> shared_;
  std::unique_ptr<HttpServer> server_;
  int client_ = -1;
};

Clock::time_point HttpServerClockTest::now;

TEST_F(HttpServerClockTest, EmptyLinesRenewNoDeadline) {
  connectClient();
  send("GET /app.css HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(0u, received().rfind("HTTP/1.1 200", 0));
  for (int i = 0; i < 9; ++i) {
    pass(std::chrono::milliseconds(1000));
    send("\r\n");
  }
  EXPECT_EQ("", received());
  pass(std::chrono::milliseconds(1100));  // 10.1 s after the request
  EXPECT_EQ("closed", received());
  EXPECT_EQ(0u, server_->openConnections());
}

TEST_F(HttpServerClockTest, AClientThatTakesNoAnswersIsNotReadFurtherAndClosedAtTheAnswerDeadline) {
  connectClient();
  // Far more answers than the send buffers hold: about 12 MB of the page's
  // largest script.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "GET /trace.js HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(client_, many.data(), many.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 50; ++i) {
    io_.poll();
    io_.restart();
  }
  // What it holds stays within its allowance and one share of answers.
  EXPECT_LT(server_->heldBytes(), http_exchange::kOutputShareBytes + 64 * 1024);
  EXPECT_EQ(1u, server_->openConnections());
  pass(HttpServer::kWriteTimeout + std::chrono::milliseconds(100));
  EXPECT_EQ(0u, server_->openConnections());
  EXPECT_EQ(0u, server_->heldBytes());
}

// Turns go by peer address, the least busy first: a client that has just
// come, whether its connection was handed over with its request, still waits
// in the listener's queue or was handed over before its request arrived, has
// its call answered after at most one turn of a peer whose many connections
// have pipelined requests waiting; the busy peer's calls are all answered
// too.
TEST(HttpServerTurns, ANewPeerIsServedBeforeAPeerWithManyRequestsWaiting) {
  constexpr uint8_t kBusy = 7;
  constexpr uint8_t kNewcomer = 2;  // its address when handed over
  constexpr int kBusyConnections = 4;
  constexpr int kCallsEach = 16;
  const std::string call =
      "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n";
  const auto peerAddress = [](uint8_t last) {
    const uint8_t v4[4] = {10, 0, 0, last};
    return net::fromIpv4(v4);
  };
  enum class Arrival { kHandedOver, kWaitingToBeAccepted, kRequestAfterConnection };
  for (const Arrival arrival :
       {Arrival::kHandedOver, Arrival::kWaitingToBeAccepted, Arrival::kRequestAfterConnection}) {
    SCOPED_TRACE(static_cast<int>(arrival));
    boost::asio::io_context io;
    std::vector<uint8_t> callers;  // the last byte of each caller's address
    http_exchange::Router router(http_exchange::PeerRpcHandler(
        [&](std::string_view, bool, std::size_t, const http_exchange::Peer& peer) {
          callers.push_back(peer.address[15]);
          return std::optional<std::string>("<methodResponse/>");
        }));
    HttpServer server(io, router, 16);
    std::string error;
    ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
    server.start();
    std::vector<int> clients;
    const auto handOver = [&](uint8_t peer, const std::string& bytes) {
      int fds[2];
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL));
      boost::asio::ip::tcp::socket socket(io);
      socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
      server.adopt(std::move(socket), peerAddress(peer));
      clients.push_back(fds[1]);
    };
    std::string pipelined;
    for (int i = 0; i < kCallsEach; ++i) pipelined += call;
    // Handed over, each connection reads its requests at once and waits
    // for its turn: no turn has run yet.
    for (int i = 0; i < kBusyConnections; ++i) handOver(kBusy, pipelined);
    uint8_t newcomer = kNewcomer;
    if (arrival == Arrival::kWaitingToBeAccepted) {
      const int fd = connectTo(server.port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(call.size()), ::send(fd, call.data(), call.size(), 0));
      clients.push_back(fd);
      newcomer = 1;  // 127.0.0.1
    } else if (arrival == Arrival::kHandedOver) {
      handOver(kNewcomer, call);
    } else {
      handOver(kNewcomer, "");
      ASSERT_EQ(static_cast<ssize_t>(call.size()),
                ::send(clients.back(), call.data(), call.size(), MSG_NOSIGNAL));
    }
    const std::size_t all = kBusyConnections * kCallsEach + 1;
    for (int i = 0; i < 200 && callers.size() < all; ++i) {
      io.run_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(all, callers.size());
    const auto first = std::find(callers.begin(), callers.end(), newcomer);
    ASSERT_NE(callers.end(), first);
    EXPECT_LE(first - callers.begin(), static_cast<std::ptrdiff_t>(http_exchange::kMaxRequestsPerTurn));
    for (const int fd : clients) ::close(fd);
    server.close();
    io.poll();
  }
}

// The read-only listener is a second server on the first's shared limits
// with slots of its own: connections to it push out only its own (never the
// main listener's), and the handler learns for each request who sent it and
// through which listener.
TEST(HttpServerReadOnly, HasSlotsOfItsOwnAndTellsTheHandlerWhoAsked) {
  boost::asio::io_context io;
  std::vector<http_exchange::Peer> callers;
  http_exchange::Router router(http_exchange::PeerRpcHandler(
      [&](std::string_view, bool, std::size_t, const http_exchange::Peer& peer) {
        callers.push_back(peer);
        return std::optional<std::string>("<methodResponse/>");
      }));
  HttpServer server(io, router, 2);
  HttpServer observer_server(io, router, server.shared(), 1);
  observer_server.setReadOnly(true);
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  ASSERT_TRUE(observer_server.listen("127.0.0.1", 0, &error)) << error;
  server.start();
  observer_server.start();
  const auto runUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) io.run_for(std::chrono::milliseconds(10));
    return done();
  };

  const int first = connectTo(server.port());
  ASSERT_TRUE(runUntil([&] { return server.openConnections() == 1; }));
  const int second = connectTo(server.port());
  ASSERT_TRUE(runUntil([&] { return server.openConnections() == 2; }));
  const int pushed_out = connectTo(observer_server.port());
  ASSERT_TRUE(runUntil([&] { return server.openConnections() == 3; }));
  const int observer = connectTo(observer_server.port());
  char byte;
  ASSERT_TRUE(runUntil([&] { return ::recv(pushed_out, &byte, 1, MSG_DONTWAIT) == 0; }))
      << "the read-only listener's own connection gives way";
  EXPECT_EQ(server.openConnections(), 3u);
  EXPECT_EQ(-1, ::recv(first, &byte, 1, MSG_DONTWAIT)) << "the main listener's connections stay";

  const std::string call =
      "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n";
  for (const int fd : {second, observer}) {
    ASSERT_EQ(static_cast<ssize_t>(call.size()), ::send(fd, call.data(), call.size(), 0));
    const std::size_t before = callers.size();
    ASSERT_TRUE(runUntil([&] { return callers.size() == before + 1; }));
  }
  EXPECT_FALSE(callers[0].read_only);
  EXPECT_TRUE(callers[1].read_only);
  uint8_t loopback[4] = {127, 0, 0, 1};
  for (const http_exchange::Peer& peer : callers) {
    EXPECT_TRUE(peer.known);
    EXPECT_EQ(peer.address, net::fromIpv4(loopback));
  }
  for (const int fd : {first, second, pushed_out, observer}) ::close(fd);
  observer_server.close();
  server.close();
}

// Connections handed over on socket pairs from given peer addresses, to a
// server with a small budget of its own.
class HttpServerBudgetTest : public ::testing::Test {
 protected:
  void start(const http_exchange::Router& router, std::size_t budget) {
    shared_ = std::make_shared<HttpServer::Shared>(io_, 64, budget);
    server_ = std::make_unique<HttpServer>(io_, router, shared_);
  }
  void TearDown() override {
    for (const int fd : clients_) ::close(fd);
    if (server_) server_->close();
    io_.poll();
  }
  // A client from 10.0.0.`peer`; its bytes are sent before it is handed over.
  int handOver(uint8_t peer, const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
    if (!bytes.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fds[1], bytes.data(), bytes.size(), 0));
    }
    boost::asio::ip::tcp::socket socket(io_);
    socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
    const uint8_t v4[4] = {10, 0, 0, peer};
    server_->adopt(std::move(socket), net::fromIpv4(v4));
    clients_.push_back(fds[1]);
    run();
    return fds[1];
  }
  void run() {
    for (int i = 0; i < 20; ++i) {
      io_.poll();
      io_.restart();
    }
  }
  // Everything the client can read now; "closed" appended at the end.
  std::string readAll(int fd) {
    std::string all;
    for (int round = 0; round < 200; ++round) {
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) all.append(buffer, n);
      if (n == 0) return all + "closed";
      run();
    }
    return all;
  }

  boost::asio::io_context io_;
  std::shared_ptr<HttpServer::Shared> shared_;
  std::unique_ptr<HttpServer> server_;
  std::vector<int> clients_;
};

const std::string kCall =
    "POST /RPC2 HTTP/1.1\r\nHost: 10.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\nget";

// One peer fills the budget with unfinished headers (each also a connection
// and its parsed state, all counted): it holds the most, so its own
// connections give way (the largest first, its requests in progress
// answered 503, each counted), and a status-sized call from another peer is
// still answered in full.
TEST_F(HttpServerBudgetTest, ThePeerHoldingTheMostGivesWayToASmallCallFromAnother) {
  constexpr std::size_t kStatusBytes = 6000;
  const http_exchange::Router router([](std::string_view, bool, std::size_t max_bytes) {
    return std::optional<std::string>(max_bytes >= kStatusBytes ? std::string(kStatusBytes, 's')
                                                                : "<fault/>");
  });
  constexpr std::size_t kBudget = 160 * 1024;
  start(router, kBudget);
  const std::string unfinished = "POST /RPC2 HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(7000, 'p');
  std::vector<int> hoarder;
  for (int i = 0; i < 30; ++i) hoarder.push_back(handOver(7, unfinished));
  EXPECT_LE(server_->heldBytes(), kBudget + HttpServer::kReadBytes);

  const int caller = handOver(2, kCall);
  const std::string answer = readAll(caller);
  EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200", 0)) << answer.substr(0, 200);
  EXPECT_NE(std::string::npos, answer.find(std::string(kStatusBytes, 's')));

  // Closed: with a 503 when it had sent something, at once when the budget
  // was spent as it came. Each counted once.
  std::size_t refused = 0;
  std::size_t closed = 0;
  for (const int fd : hoarder) {
    const std::string got = readAll(fd);
    if (got.rfind("HTTP/1.1 503", 0) == 0) ++refused;
    if (got.find("closed") != std::string::npos) ++closed;
    EXPECT_TRUE(got.empty() || got == "closed" || got.rfind("HTTP/1.1 503", 0) == 0) << got;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(closed, server_->refusedForRoom());
}

// A client pipelines reads with large answers and writes, and takes none of
// its answers, until the budget is short and it holds the most. Made to give
// way for another peer's call, it still receives the answer of every write
// that was run; the unfinished rest is refused.
TEST_F(HttpServerBudgetTest, AnAnswerToAWriteIsNeverDroppedWhenItsConnectionGivesWay) {
  int writes_run = 0;
  const http_exchange::Router router(http_exchange::ChangingRpcHandler(
      [&](std::string_view body, bool, std::size_t max_bytes, const http_exchange::Peer&, bool* changed) {
        if (body == "set") {
          *changed = true;
          ++writes_run;
          return std::optional<std::string>("<set-done/>");
        }
        return std::optional<std::string>(std::string(std::min<std::size_t>(max_bytes, 9000), 'r'));
      }));
  start(router, 80 * 1024);
  const std::string set =
      "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\nset";
  std::string pipelined;
  for (int i = 0; i < 40; ++i) pipelined += kCall + kCall + set;
  const int writer = handOver(9, pipelined.substr(0, 60000));
  ASSERT_GT(writes_run, 0);
  const int caller = handOver(2, kCall);
  EXPECT_EQ(0u, readAll(caller).rfind("HTTP/1.1 200", 0));
  const std::string got = readAll(writer);
  ASSERT_NE(std::string::npos, got.find("closed")) << "the writer gave way";
  std::size_t answered = 0;
  for (std::size_t at = got.find("<set-done/>"); at != std::string::npos;
       at = got.find("<set-done/>", at + 1))
    ++answered;
  EXPECT_EQ(static_cast<std::size_t>(writes_run), answered);
  EXPECT_GT(server_->refusedForRoom(), 0u);
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// start() makes the loop's state for as many sockets as connections may be
// open by opening and closing that many: with fewer descriptors left than
// that, it stops at the limit, keeps none of them and still serves.
TEST(HttpServerStart, WithFewerDescriptorsThanConnectionsKeepsNoneAndServes) {
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  {
    boost::asio::io_context io;
    http_exchange::Router router(noCall);
    HttpServer server(io, router, 4096);
    std::string error;
    ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
    const std::size_t before = openDescriptors();
    rlimit low = saved;
    low.rlim_cur = before + 16;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    server.start();
    EXPECT_EQ(before, openDescriptors());

    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    const std::string call =
        "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(call.size()), ::send(fd, call.data(), call.size(), 0));
    std::string answer;
    for (int i = 0; i < 100 && answer.find("<methodResponse/>") == std::string::npos; ++i) {
      io.run_for(std::chrono::milliseconds(10));
      char buffer[512];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) answer.append(buffer, n);
    }
    ::close(fd);
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200", 0)) << answer;
    server.close();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace

}  // namespace fieldbus
