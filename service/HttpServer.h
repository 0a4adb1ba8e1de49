#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/ByteBudget.h"
#include "net/ConnectionSlots.h"
#include "service/HttpExchange.h"

namespace fieldbus {

// Serves HTTP/1.1 on one TCP port: accepts connections on an io_context and
// moves their bytes through http_exchange::Connection, all on the thread
// that runs the io_context; no thread per connection.
//
// What one peer can hold is bounded: a request must arrive whole within
// kRequestTimeout of its first byte however its bytes are paced; a
// connection idle for kIdleTimeout is closed; an answer must be taken within
// kWriteTimeout; at most `max_connections` are open, and when they are, one
// gives way to a new one as ConnectionSlots decides (never a writer's for a
// non-writer's, the peer holding the most first, its longest idle; empty
// lines between requests are no activity: they renew neither the idle
// deadline nor the connection's place); and everything each
// connection holds, its requests (their parsed header fields included), its
// answers not yet sent and kConnectionBytes for the connection itself, comes
// from one shared budget of kHeldBytesBudget, counted per peer (an IPv4
// address, an IPv6 /64). An answer is made only within what the budget has
// left (a larger one is a fault or 503 instead). When the budget runs short,
// the peer that holds the most gives way, never one that holds less than the
// peer asking: its connections' requests in progress are answered 503 and
// dropped and the connections closed (see makeRoom()), so that a small call
// from another client is still served. Answers already made to calls that
// may have changed something are sent first, never dropped.
//
// No connection holds the thread for long or ahead of others: a connection
// with request bytes to handle waits for its turn, and the peer address that
// has had the least work done for it lately goes first (its connections in
// arrival order), so a new client is served before clients that keep the
// server busy, however many connections they open. Connections waiting to be
// accepted are taken before every turn, and at least every kAcceptInterval
// while the loop handles other connections' events: a new client does not
// wait in the system's queue behind the busy ones, and a new client's first
// bytes are looked for as often (kFreshTime). An answer is sent as soon
// as it is made, and what follows it (the end of the connection, say) comes
// at once when the send buffer took it all. A turn answers at most
// kMaxRequestsPerTurn requests, no further one once it has taken kTurnTime,
// and stops once the answers waiting reach the
// connection's share (http_exchange::kOutputShareBytes); nothing more is
// read from a connection until its answers are sent (back-pressure), and an
// answer not taken within kWriteTimeout closes it. The turns run kServeSlice
// at a time, then the loop's other work (new connections, sockets) comes.
class HttpServer {
 public:
  // What the connections of one or more servers on one io_context share:
  // the connection slots, the memory budget and the order of turns. A second
  // server constructed with the first's shared() counts against the same
  // budget and turns, and takes its connections from a share of the slots of
  // its own, so that a flood on one listener cannot push out the other's
  // clients.
  struct Shared;

  static constexpr std::chrono::milliseconds kRequestTimeout{2000};
  static constexpr std::chrono::milliseconds kIdleTimeout{10000};
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};
  // Deadlines are checked when the earliest of them is due, at most once per
  // this interval: they end up to this much late. With no connection open
  // (and no memory to hand back) the server sets no timer.
  static constexpr std::chrono::milliseconds kSweepInterval{50};
  // Memory a connection holds beside its buffers (its state here and in the
  // loop, its parser), roughly: charged to the budget while it is open.
  static constexpr std::size_t kConnectionBytes = 2 * 1024;
  static constexpr std::size_t kHeldBytesBudget = 16 * 1024 * 1024;
  // Room a turn makes sure of for its answers, by making peers that hold
  // more give way, before it answers.
  static constexpr std::size_t kAnswerRoomBytes = 64 * 1024;
  // Turns run back to back for at most this long before the loop's other
  // work runs.
  static constexpr std::chrono::microseconds kServeSlice{2000};
  // A turn answers no further request once it has taken this long: one
  // answer that takes milliseconds to make is all a turn does.
  static constexpr std::chrono::microseconds kTurnTime{500};
  // Connections accepted at most at once, when that many are waiting.
  static constexpr std::size_t kAcceptBatch = 256;
  // While the loop handles the events of many connections, those waiting to
  // be accepted are taken at least this often (and before every turn).
  static constexpr std::chrono::microseconds kAcceptInterval{1000};
  // A connection accepted before its first bytes, its peer's only one, is
  // looked at for them as often for this long; the last this many such.
  static constexpr std::chrono::milliseconds kFreshTime{200};
  static constexpr std::size_t kFreshConnections = 16;
  // The system's send buffer of each connection (SO_SNDBUF).
  static constexpr std::size_t kSendBufferBytes = 32 * 1024;
  // Bytes read from a connection at once.
  static constexpr std::size_t kReadBytes = 16 * 1024;
  // With less room than this in the budget, a connection is not read.
  static constexpr std::size_t kMinReadBytes = 1024;
  // Connections a second server sharing the first's limits holds at most.
  static constexpr std::size_t kSecondServerConnections = 512;

  HttpServer(boost::asio::io_context& io, const http_exchange::Router& router, std::size_t max_connections);
  // A server that shares `shared` (another server's shared()); on the same
  // io_context, with `max_connections` slots of its own.
  HttpServer(boost::asio::io_context& io, const http_exchange::Router& router, std::shared_ptr<Shared> shared,
             std::size_t max_connections = kSecondServerConnections);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; false with the reason in `error`.
  bool listen(const std::string& address, unsigned short port, std::string* error);
  // The bound port after listen(); 0 before.
  unsigned short port() const { return port_; }
  // Serves every connection of this server read-only
  // (http_exchange::Peer::read_only): the read-only listener is a second
  // server that shares the first's limits (shared()). Before start().
  void setReadOnly(bool read_only) { read_only_ = read_only; }
  // Who is a writer, whose connections a non-writer's never push out (the
  // writers' allow-list); without it every peer of a server that is not
  // read-only is one. Before start().
  void setWriterCheck(std::function<bool(const net::Address&)> may_write) {
    may_write_ = std::move(may_write);
  }
  // Starts accepting and checking deadlines on the io_context. The first
  // server of a Shared first opens and closes as many sockets as connections
  // may be open, so that the loop's state for each socket is made at once,
  // in one place, rather than scattered over the heap by a burst of
  // connections (where it would keep freed memory resident).
  void start();
  // Stops accepting and closes every connection. The io_context's thread.
  void close();
  // Serves a connection already open, as if accepted: for tests and the fuzz
  // target, which hand it one end of a socket pair. The io_context's thread.
  void adopt(boost::asio::ip::tcp::socket socket);
  // As above, as if the connection came from `peer` (IPv4 mapped into IPv6
  // form), whatever its socket says: for turns between peers on socket pairs.
  void adopt(boost::asio::ip::tcp::socket socket, const net::Address& peer);
  // Checks every deadline now (by Shared::clock), as the sweep does when it
  // is due: for tests with a clock of their own. The io_context's thread.
  void checkDeadlines();
  // Open connections, of every server sharing the limits. Any thread.
  std::size_t openConnections() const;
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  // Bytes the connections hold against the shared budget now.
  std::size_t heldBytes() const;
  // Requests refused (503) or dropped for want of memory since the shared
  // limits were made, of every server sharing them: a connection that gave
  // way to make room, a body or an answer that the room left could not
  // hold. Any thread.
  uint64_t refusedForRoom() const;

 private:
  class Session;
  // Gives `session` its turn after those that had less work done lately.
  static void queueTurn(const std::shared_ptr<Shared>& shared, std::shared_ptr<Session> session);
  // Runs waiting turns for up to kServeSlice, then yields to the loop.
  // Before each turn, the connections waiting to be accepted are taken.
  static void serve(const std::shared_ptr<Shared>& shared);
  // Accepts the connections waiting when kAcceptInterval has passed since
  // that was last done: called from the connections' event handlers, so
  // that a new client does not wait for all of them to run.
  static void acceptSoon(const std::shared_ptr<Shared>& shared);
  // Reads the new clients (Shared::fresh) whose first bytes have arrived.
  static void lookForFirstBytes(const std::shared_ptr<Shared>& shared,
                                std::chrono::steady_clock::time_point now);
  // Gives paused connections their turn to read while the budget has room.
  static void resume(const std::shared_ptr<Shared>& shared);
  // Makes the budget's room reach `need` bytes (with 0: no longer exceeded)
  // by making connections of the peer that holds the most give way, largest
  // first, as long as that peer holds more than the peer of `asker`; when
  // the asker's own peer holds the most, its connections larger than the
  // asker's. True when the room is there.
  static bool makeRoom(Shared& shared, std::size_t need, const Session& asker);

  // Shuts every session still open (each removes itself from sessions_).
  void shutSessions();
  void accept();
  // Accepts up to `most` connections waiting, without waiting for one.
  void acceptWaiting(std::size_t most);
  // Serves a connection from `peer`, or from its socket's address when null.
  void adoptFrom(boost::asio::ip::tcp::socket socket, const net::Address* peer);
  // Checks every deadline and hands freed memory back when due; arms the
  // timer for the earliest deadline left, or leaves it off.
  void sweep();
  // A connection's deadline changed to `deadline` (or memory waits to be
  // handed back then): brings the sweep forward when it is armed for later.
  void deadlineSet(std::chrono::steady_clock::time_point deadline);
  // (Re-)arms the sweep timer for `at`.
  void armSweep(std::chrono::steady_clock::time_point at);

  const http_exchange::Router& router_;
  std::shared_ptr<Shared> shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer sweep_timer_;
  boost::asio::steady_timer retry_timer_;
  std::list<std::weak_ptr<Session>> sessions_;
  unsigned short port_ = 0;
  // Freed memory is handed back at most this often.
  static constexpr std::chrono::seconds kTrimInterval{2};
  // With locked memory, freed memory is handed back only with at most this
  // many connections open (see process_setup::returnFreedMemory()).
  static constexpr std::size_t kQuietConnections = 16;
  std::size_t closed_since_trim_ = 0;
  std::chrono::steady_clock::time_point next_trim_{};  // no trim before this
  // When the sweep timer fires; max() while it is off.
  std::chrono::steady_clock::time_point armed_for_ = std::chrono::steady_clock::time_point::max();
  bool sweeping_ = false;  // deadlines set meanwhile are collected by the sweep
  bool closed_ = false;
  bool read_only_ = false;                              // set before start()
  std::function<bool(const net::Address&)> may_write_;  // set before start()
  ConnectionSlots::Share share_ = 0;                    // this server's slots
};

struct HttpServer::Shared {
  Shared(boost::asio::io_context& io, std::size_t max_connections,
         std::size_t budget_bytes = kHeldBytesBudget)
      : io(io), slots(max_connections), budget(budget_bytes) {
    slots.setNotify([this](const ConnectionSlots::Event& event) { logSlotEvent(event); });
  }
  // Logs a connection closed to make room, or refused for want of one
  // (at most one entry a second).
  void logSlotEvent(const ConnectionSlots::Event& event) const;
  boost::asio::io_context& io;
  // The time every deadline is set and checked by; tests put their own
  // clock here before the first connection (and call checkDeadlines()).
  std::chrono::steady_clock::time_point (*clock)() = &std::chrono::steady_clock::now;
  ConnectionSlots slots;
  // What the log calls each share of the slots' listener, by share.
  std::vector<std::string> share_names{"HTTP listener"};
  ByteBudget budget;  // everything the connections hold, see Peer::held
  // The work done lately for each peer address with a connection open (in
  // bytes taken and answered, see queueTurn): the many connections of one
  // peer count as one.
  struct Peer {
    uint64_t work;
    std::size_t sessions;
    // Bytes its connections hold against the budget, and those connections
    // (while open).
    std::size_t held = 0;
    std::vector<Session*> members{};
    // Its connections waiting for a turn, in arrival order.
    std::deque<std::shared_ptr<Session>> waiting{};
    bool listed = false;  // in `turns`
  };
  using Peers = std::map<std::array<unsigned char, 16>, Peer>;
  Peers peers;
  // Peers with connections waiting for a turn, by the work done for them
  // when they were listed; equal ones in arrival order. A peer whose work
  // grew since (a connection of it had a turn at once) takes its place by
  // its work when it comes first.
  std::multimap<uint64_t, Peers::iterator> turns;
  // The servers whose waiting connections are accepted before each turn.
  std::vector<HttpServer*> listeners;
  // When waiting connections were last accepted (see acceptSoon).
  std::chrono::steady_clock::time_point accepted_at{};
  // New clients' connections waiting for their first bytes, and until when
  // they are looked at (see kFreshTime).
  std::deque<std::pair<std::weak_ptr<Session>, std::chrono::steady_clock::time_point>> fresh;
  // Connections not read for want of room in the budget, oldest first
  // (held here: no handler waits on them).
  std::deque<std::shared_ptr<Session>> paused;
  // The work mark of the turn last run: a connection that comes back after a
  // pause starts here, not ahead of those that waited.
  uint64_t work_mark = 0;
  bool serve_posted = false;
  bool making_room = false;  // makeRoom() runs: connections giving way make none
  // See HttpServer::refusedForRoom().
  std::atomic<uint64_t> refused_for_room{0};
  // The loop's per-socket state for `slots.limit()` sockets was made at the
  // first start() (see HttpServer.cpp).
  bool socket_states_reserved = false;
  // Read into by every connection in turn: the loop runs one at a time.
  std::array<char, kReadBytes> read_buffer{};
};

}  // namespace fieldbus
