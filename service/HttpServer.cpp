#include "service/HttpServer.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <utility>

#include "log/ThrottledLog.h"
#include "service/ProcessSetup.h"

namespace fieldbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One connection. Owned by the handlers waiting on it (and the turn queue);
// listed by the server for the deadline sweep and holding one slot.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& server, tcp::socket socket, const net::Address* peer_address)
      : server_(server),
        shared_owner_(server.shared_),
        shared_(*shared_owner_),
        socket_(std::move(socket)),
        exchange_(server.router_) {
    boost::system::error_code ec;
    const tcp::endpoint remote = socket_.remote_endpoint(ec);
    asio::ip::address_v6::bytes_type key{};
    if (peer_address) {
      ec = {};
      std::copy(peer_address->begin(), peer_address->end(), key.begin());
    } else if (!ec) {
      key = remote.address().is_v4()
                ? asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()).to_bytes()
                : remote.address().to_v6().to_bytes();
    }
    // A new peer starts at the mark of the last turn: ahead of every peer
    // that has had more work done since. An IPv6 host picks its addresses
    // within its /64 at will: the /64 is one peer.
    net::Address group{};
    std::copy(key.begin(), key.end(), group.begin());
    group = net::peerGroup(group);
    std::array<unsigned char, 16> group_key{};
    std::copy(group.begin(), group.end(), group_key.begin());
    peer_ = shared_.peers.try_emplace(group_key, Shared::Peer{shared_.work_mark, 0}).first;
    ++peer_->second.sessions;
    peer_->second.members.push_back(this);
    // Who asks, for the XML-RPC dispatch: the address in the same IPv6 form
    // (IPv4 mapped), and the listener it came through.
    http_exchange::Peer peer;
    peer.read_only = server.read_only_;
    if (!ec) {
      std::copy(key.begin(), key.end(), peer.address.begin());
      peer.known = true;
    }
    exchange_.setPeer(peer);
    address_ = peer.known ? net::addressText(peer.address) : std::string("unknown");
  }
  ~Session() {
    shut();
    if (--peer_->second.sessions == 0) shared_.peers.erase(peer_);
  }

  void start(std::list<std::weak_ptr<Session>>::iterator listed) {
    listed_ = listed;
    std::weak_ptr<Session> weak = weak_from_this();
    const bool writer = !server_.read_only_ && (!server_.may_write_ || server_.may_write_(peer_->first));
    has_slot_ = shared_.slots.take(
        server_.share_, {peer_->first, writer},
        [weak] {
          if (auto self = weak.lock()) self->shut();
        },
        &slot_);
    if (!has_slot_) {
      // Every slot of this listener is held by writers.
      shut();
      return;
    }
    // The connection itself counts: when the budget is spent, a connection
    // of the peer holding the most is closed at once (or others of a peer
    // holding more give way to it).
    if (!account()) return;
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    // The system's send buffer grows to megabytes for a peer that does not
    // read; answers it holds cost the thread the time to make them. A small
    // one stops such a peer's answers early (back-pressure).
    socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(kSendBufferBytes)), ec);
    idle_deadline_ = shared_.clock() + kIdleTimeout;
    setDeadline(idle_deadline_);
    // The request has often arrived by the time the connection is accepted.
    state_ = State::kReading;
    readNow(false);
    // A new client whose request has not arrived yet is looked for before
    // the turns to come, not only when the loop next asks the system for
    // ready sockets (after every busy connection's handler).
    if (!closed_ && state_ == State::kReading && peer_->second.sessions == 1) {
      if (shared_.fresh.size() == kFreshConnections) shared_.fresh.pop_front();
      shared_.fresh.push_back({weak_from_this(), Clock::now() + kFreshTime});
    }
  }

  // A new client's first bytes have arrived: read now instead of when the
  // loop delivers the wait. False once it waits for them no more.
  bool lookForFirstBytes() {
    if (closed_ || state_ != State::kReading) return false;
    boost::system::error_code ec;
    if (socket_.available(ec) == 0 && !ec) return true;
    socket_.cancel(ec);  // the pending wait ends as aborted
    readNow(true);
    return false;
  }

  // Closes at once. Safe to call more than once.
  void shut() {
    if (closed_) return;
    closed_ = true;
    if (has_slot_) shared_.slots.release(slot_);
    has_slot_ = false;
    server_.sessions_.erase(listed_);
    ++server_.closed_since_trim_;
    server_.deadlineSet(server_.next_trim_);  // to hand the memory back
    charge(0);
    auto& members = peer_->second.members;
    members.erase(std::remove(members.begin(), members.end(), this), members.end());
    boost::system::error_code ec;
    socket_.close(ec);
  }

  bool closed() const { return closed_; }
  Clock::time_point deadline() const { return deadline_; }
  // The work done lately for this connection's peer address, all its
  // connections together.
  uint64_t work() const { return peer_->second.work; }
  Shared::Peers::iterator peer() const { return peer_; }
  // Bytes charged to the budget for this connection.
  std::size_t held() const { return held_; }
  // Gave way for want of memory: nothing more is read.
  bool shed() const { return shed_; }

  // Gives way so that the budget has room for others: the request in
  // progress and the bytes not yet handled are dropped and answered 503,
  // the connection ends once its answers are sent, and nothing more is
  // read from it. Answers already made to calls that may have changed
  // something are sent first, never dropped; other unsent answers of a
  // client that does not take them are dropped with the connection, and so
  // is an idle connection.
  void giveWay() {
    if (closed_ || shed_) return;
    shed_ = true;
    shared_.refused_for_room.fetch_add(1, std::memory_order_relaxed);
    logShed();
    if (state_ == State::kDraining) {
      shut();
      return;
    }
    if (state_ == State::kWriting) {
      if (!out_holds_change_) {
        shut();
        return;
      }
      // The answers in flight go first; the refusal of the request in
      // progress, if any, after them.
      if (exchange_.midRequest()) {
        exchange_.refuseNow(503, &tail_);
      } else {
        exchange_.expire(&tail_);  // only ends it
      }
      charge(currentHeld());
      return;
    }
    if (!exchange_.midRequest() && out_.empty()) {
      shut();  // nothing asked, nothing to answer
      return;
    }
    boost::system::error_code ec;
    socket_.cancel(ec);  // a pending wait ends as aborted
    exchange_.refuseNow(503, &out_);
    charge(currentHeld());
    write();
  }

  // Called by the sweep; acts when the deadline has passed.
  void checkDeadline(Clock::time_point now) {
    // A connection waiting for its turn has a whole request to answer; the
    // turn comes within a few slices.
    if (closed_ || now < deadline_ || state_ == State::kQueued) return;
    if (state_ != State::kReading && state_ != State::kPaused) {
      shut();  // an answer not taken in time, or the final drain
      return;
    }
    exchange_.expire(&out_);
    boost::system::error_code ec;
    socket_.cancel(ec);  // the pending wait ends as aborted
    if (out_.empty()) {
      shut();
    } else {
      write();
    }
  }

  // Called when memory was freed: a paused connection reads in its turn.
  // False when it is not paused (any more).
  bool resume() {
    if (closed_ || state_ != State::kPaused) return false;
    read_pending_ = true;
    queue();
    return true;
  }

  // Handles the request bytes received: answers up to a turn's worth and
  // sends them, or waits for more bytes.
  void turn() {
    if (closed_ || shed_) return;
    if (read_pending_) {
      read_pending_ = false;
      if (!readSome()) return;
    }
    if (peerGone()) {
      shut();  // nobody to answer
      return;
    }
    const uint64_t taken = exchange_.requestBytes();
    // A small client's answer does not wait for room that a peer holding
    // more has taken.
    if (shared_.budget.room() < kAnswerRoomBytes) HttpServer::makeRoom(shared_, kAnswerRoomBytes, *this);
    exchange_.process(&out_, room(), Clock::now() + kTurnTime);
    noteAnswers();
    const uint64_t consumed = exchange_.requestBytes() - taken;
    // The work a turn did: the request bytes read and the answer bytes made,
    // plus a little for the turn itself.
    peer_->second.work += consumed + out_.size() + 256;
    const Clock::time_point now = shared_.clock();
    if (consumed > 0) {
      // Request bytes are activity; empty lines alone are not.
      shared_.slots.touch(slot_);
      idle_deadline_ = now + kIdleTimeout;
    }
    if (exchange_.requestsBegun() != begun_) {
      begun_ = exchange_.requestsBegun();
      request_deadline_ = now + kRequestTimeout;
    }
    if (!account()) return;
    if (!out_.empty()) {
      write();
    } else if (exchange_.closing()) {
      shut();
    } else {
      waitReadable();
    }
  }

 private:
  enum class State { kReading, kPaused, kQueued, kWriting, kDraining };

  // The peer reset the connection, or closed it whole: answers would go
  // nowhere. (A peer that only ended its sending still reads them.) Bytes
  // received before the end are still here, so a burst of clients that send
  // a request and reset costs no answers.
  bool peerGone() const {
    pollfd poll_fd{};
    poll_fd.fd = const_cast<tcp::socket&>(socket_).native_handle();
    poll_fd.events = 0;  // POLLERR and POLLHUP are always reported
    return ::poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & (POLLERR | POLLHUP)) != 0;
  }

  // Waits unread for the budget to have room (see HttpServer::resume()).
  void pause() {
    state_ = State::kPaused;
    setDeadline(exchange_.midRequest() ? std::max(request_deadline_, shared_.clock()) : idle_deadline_);
    shared_.paused.push_back(shared_from_this());
  }

  // The sweep closes the connection once `deadline` has passed.
  void setDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    server_.deadlineSet(deadline);
  }

  // Bytes the answers of a turn may take: what the budget has left.
  std::size_t room() const { return shared_.budget.room(); }

  // What the connection holds now: its buffers, its parsed request, its
  // answers not yet sent and the connection itself.
  std::size_t currentHeld() const {
    return exchange_.heldBytes() + out_.capacity() + tail_.capacity() + kConnectionBytes;
  }

  // Charges `held` bytes to the budget and to the peer, in place of what
  // was charged before.
  void charge(std::size_t held) {
    shared_.budget.recharge(held_, held);
    peer_->second.held = peer_->second.held - held_ + held;
    held_ = held;
  }

  // After the exchange made answers: notes those that must reach the peer
  // and the refusals for want of room among them.
  void noteAnswers() {
    if (exchange_.changesAnswered() != changes_seen_) {
      changes_seen_ = exchange_.changesAnswered();
      out_holds_change_ = true;
    }
    const uint64_t refused = exchange_.refusedForRoom();
    if (refused != room_refusals_seen_) {
      shared_.refused_for_room.fetch_add(refused - room_refusals_seen_, std::memory_order_relaxed);
      room_refusals_seen_ = refused;
      logShed();
    }
  }

  // One WARNING a second at most, naming the peer.
  void logShed() {
    static ThrottledLog log(std::chrono::seconds(1));
    const auto& peer = peer_->second;
    log.log("HTTP refused a request from " + address_ + " for want of memory: " + std::to_string(peer.held) +
                " bytes held on " + std::to_string(peer.sessions) + " connections of " +
                std::to_string(shared_.budget.held()) + " in all (budget " +
                std::to_string(shared_.budget.limit()) + ")",
            "refuse", __LINE__);
  }

  void waitReadable() {
    state_ = State::kReading;
    setDeadline(exchange_.midRequest() ? std::max(request_deadline_, shared_.clock()) : idle_deadline_);
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadable(ec); });
  }

  void queue() {
    state_ = State::kQueued;
    HttpServer::queueTurn(server_.shared_, shared_from_this());
  }

  void onReadable(const boost::system::error_code& wait_error) {
    if (closed_ || wait_error == asio::error::operation_aborted || state_ != State::kReading) return;
    HttpServer::acceptSoon(shared_owner_);
    if (wait_error) {
      shut();
      return;
    }
    readNow(true);
  }

  // Reads what has arrived; true when bytes came. Otherwise the connection
  // has moved on: waits for bytes, answers the end of the peer's sending or
  // is shut.
  bool readSome() {
    // Only what the budget can hold is read; with no room the connection
    // waits, unread, until memory is freed or its deadline passes.
    std::size_t can = std::min(room(), shared_.read_buffer.size());
    if (can < kMinReadBytes) {
      // Room is made by peers that hold more than this one.
      HttpServer::makeRoom(shared_, kReadBytes, *this);
      can = std::min(room(), shared_.read_buffer.size());
    }
    if (can < kMinReadBytes) {
      pause();
      return false;
    }
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(shared_.read_buffer.data(), can), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      waitReadable();
      return false;
    }
    if (ec == asio::error::eof) {
      exchange_.receiveEnd(&out_, room());
      noteAnswers();
      if (!account()) return false;  // refused, the refusal on its way
      if (out_.empty()) {
        shut();
      } else {
        write();
      }
      return false;
    }
    if (ec) {
      shut();
      return false;
    }
    exchange_.receive(shared_.read_buffer.data(), n);
    return account();
  }

  // Bytes have arrived. A connection that would go first anyway (none is
  // waiting, or its peer has had less work done for it than every connection
  // waiting) reads and is answered at once when `may_turn`; any other reads
  // in its turn, so that connections that keep the server busy cost the
  // loop no more than a turn's slice however many they are.
  void readNow(bool may_turn) {
    if (may_turn && (shared_.turns.empty() || work() <= shared_.work_mark)) {
      // With nobody waiting, the mark moves up to it: a peer that comes
      // later starts level with it.
      shared_.work_mark = std::max(shared_.work_mark, work());
      if (readSome()) turn();
      return;
    }
    if (!may_turn) {
      if (readSome()) queue();
      return;
    }
    read_pending_ = true;
    queue();
  }

  // Charges what the connection holds to the shared budget. When that
  // passes the budget, peers that hold more than this one's give way
  // first; when this one's peer holds the most, this connection gives way
  // (answering 503, its answers already made still sent): false then.
  bool account() {
    charge(currentHeld());
    if (!shared_.budget.exceeded() || exchange_.closing() || shed_) return true;
    HttpServer::makeRoom(shared_, 0, *this);
    if (!shared_.budget.exceeded() || closed_ || shed_) return !closed_ && !shed_;
    giveWay();
    return false;
  }

  void write() {
    state_ = State::kWriting;
    setDeadline(shared_.clock() + kWriteTimeout);
    // Most answers fit the send buffer: sent now, what follows them (the
    // end of a closing connection, the next request) comes now too instead
    // of after every other handler the loop has waiting.
    boost::system::error_code ec;
    const std::size_t sent = socket_.write_some(asio::buffer(out_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      shut();
      return;
    }
    if (!ec && sent == out_.size()) {
      onWritten(ec);
      return;
    }
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        HttpServer::acceptSoon(self->shared_owner_);
                        self->onWritten(ec);
                      });
  }

  void onWritten(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) {
      shut();
      return;
    }
    shared_.slots.touch(slot_);
    idle_deadline_ = shared_.clock() + kIdleTimeout;
    out_.clear();
    out_holds_change_ = false;
    // An answer sent keeps no memory.
    if (out_.capacity() > 1024) std::string().swap(out_);
    if (!tail_.empty()) {
      // Gave way while answers were in flight: the refusal follows them.
      out_.swap(tail_);
      std::string().swap(tail_);
      charge(currentHeld());
      write();
      return;
    }
    charge(currentHeld());
    if (exchange_.closing() && shed_) {
      shut();
    } else if (exchange_.closing()) {
      drain();
    } else if (exchange_.hasInput()) {
      queue();  // pipelined requests already received
    } else {
      waitReadable();
    }
  }

  // After the last answer: stop sending, then read and drop what the peer
  // still sends for a moment (up to 1 s, kMaxDrainBytes), so that unread
  // request bytes do not make the system reset the connection before the
  // peer has read the answer.
  static constexpr std::size_t kMaxDrainBytes = http_exchange::kMaxBodyBytes + http_exchange::kMaxHeaderBytes;
  void drain() {
    state_ = State::kDraining;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      shut();
      return;
    }
    setDeadline(shared_.clock() + std::chrono::milliseconds(1000));
    drainSome();
  }

  void drainSome() {
    socket_.async_wait(tcp::socket::wait_read, [self =
                                                    shared_from_this()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      HttpServer::acceptSoon(self->shared_owner_);
      if (ec) {
        self->shut();
        return;
      }
      boost::system::error_code read_error;
      const std::size_t n = self->socket_.read_some(asio::buffer(self->shared_.read_buffer), read_error);
      self->drained_ += n;
      // Enough for the rest of a refused request; a peer that sends more is
      // not read at the cost of others.
      if ((read_error && read_error != asio::error::would_block && read_error != asio::error::try_again) ||
          self->drained_ > kMaxDrainBytes) {
        self->shut();
      } else {
        self->drainSome();
      }
    });
  }

  HttpServer& server_;
  // Alive as long as any session: a session's last handler may run (or be
  // dropped) after the server is gone.
  std::shared_ptr<Shared> shared_owner_;
  Shared& shared_;
  tcp::socket socket_;
  http_exchange::Connection exchange_;
  std::string address_;  // the peer's, for the log
  std::string out_;
  std::string tail_;  // a refusal to send after the answers in flight
  ConnectionSlots::Slot slot_;
  bool has_slot_ = false;
  std::list<std::weak_ptr<Session>>::iterator listed_;
  State state_ = State::kReading;
  Clock::time_point deadline_;
  Clock::time_point idle_deadline_;
  Clock::time_point request_deadline_;
  uint64_t begun_ = 0;               // requests begun when request_deadline_ was set
  Shared::Peers::iterator peer_;     // counted in while the session lives
  std::size_t held_ = 0;             // charged to the budget and the peer
  uint64_t changes_seen_ = 0;        // exchange_.changesAnswered() when last looked at
  uint64_t room_refusals_seen_ = 0;  // exchange_.refusedForRoom() when last looked at
  bool out_holds_change_ = false;    // out_ holds an answer that must reach the peer
  std::size_t drained_ = 0;          // bytes read and dropped after the last answer
  bool read_pending_ = false;        // readable; read in the next turn
  bool shed_ = false;                // refused for want of memory: closed without draining
  bool closed_ = false;
};

void HttpServer::queueTurn(const std::shared_ptr<Shared>& shared, std::shared_ptr<Session> session) {
  const Shared::Peers::iterator peer = session->peer();
  peer->second.waiting.push_back(std::move(session));
  if (!peer->second.listed) {
    // A peer that had no turn for a while starts at the mark of the last
    // turn run: it goes before those that had more work done since, and
    // saves up no credit while it is quiet.
    peer->second.work = std::max(peer->second.work, shared->work_mark);
    peer->second.listed = true;
    shared->turns.emplace(peer->second.work, peer);
  }
  if (shared->serve_posted) return;
  shared->serve_posted = true;
  asio::post(shared->io, [shared] { serve(shared); });
}

void HttpServer::serve(const std::shared_ptr<Shared>& shared) {
  shared->serve_posted = false;
  const Clock::time_point end = Clock::now() + kServeSlice;
  while (true) {
    // A client that has just connected takes its place among the peers now,
    // not after the loop has run every other handler waiting.
    shared->accepted_at = Clock::now();
    for (HttpServer* server : shared->listeners) server->acceptWaiting(kAcceptBatch);
    if (!shared->fresh.empty()) lookForFirstBytes(shared, shared->accepted_at);
    if (shared->turns.empty()) break;
    const auto first = shared->turns.begin();
    const uint64_t listed_work = first->first;
    const Shared::Peers::iterator peer = first->second;
    Shared::Peer& waiting = peer->second;
    shared->turns.erase(first);
    if (waiting.work > listed_work) {
      // More work was done for it since it was listed: back in by that.
      shared->turns.emplace(waiting.work, peer);
      continue;
    }
    shared->work_mark = waiting.work;
    waiting.listed = false;
    // Held here: the peer's entry lives as long as one of its sessions.
    std::shared_ptr<Session> session = std::move(waiting.waiting.front());
    waiting.waiting.pop_front();
    session->turn();
    if (!waiting.listed && !waiting.waiting.empty()) {
      waiting.listed = true;
      shared->turns.emplace(waiting.work, peer);
    }
    session.reset();
    if (Clock::now() >= end) break;
  }
  resume(shared);
  if (!shared->turns.empty() && !shared->serve_posted) {
    shared->serve_posted = true;
    asio::post(shared->io, [shared] { serve(shared); });
  }
}

void HttpServer::acceptSoon(const std::shared_ptr<Shared>& shared) {
  const Clock::time_point now = Clock::now();
  if (now - shared->accepted_at < kAcceptInterval) return;
  shared->accepted_at = now;
  for (HttpServer* server : shared->listeners) server->acceptWaiting(kAcceptBatch);
  lookForFirstBytes(shared, now);
}

void HttpServer::lookForFirstBytes(const std::shared_ptr<Shared>& shared, Clock::time_point now) {
  // Taken out first: reading may accept or add connections to the list.
  auto fresh = std::move(shared->fresh);
  shared->fresh.clear();
  for (auto& [weak, until] : fresh) {
    const std::shared_ptr<Session> session = weak.lock();
    if (session && now < until && session->lookForFirstBytes()) shared->fresh.emplace_back(weak, until);
  }
}

void HttpServer::resume(const std::shared_ptr<Shared>& shared) {
  // Oldest first, as many as the room left can take a read each.
  std::size_t room = shared->budget.room();
  while (!shared->paused.empty() && room >= kReadBytes) {
    std::shared_ptr<Session> session = std::move(shared->paused.front());
    shared->paused.pop_front();
    if (session->resume()) room -= kReadBytes;
  }
}

bool HttpServer::makeRoom(Shared& shared, std::size_t need, const Session& asker) {
  const auto enough = [&] { return need == 0 ? !shared.budget.exceeded() : shared.budget.room() >= need; };
  if (enough()) return true;
  if (shared.making_room) return false;
  shared.making_room = true;
  const Shared::Peers::iterator asking = asker.peer();
  while (!enough()) {
    // The peer holding the most that has a connection left to give way.
    Session* victim = nullptr;
    std::size_t most = asking->second.held;
    for (auto it = shared.peers.begin(); it != shared.peers.end(); ++it) {
      if (it == asking || it->second.held <= most) continue;
      Session* largest = nullptr;
      for (Session* member : it->second.members) {
        if (!member->closed() && !member->shed() && (largest == nullptr || member->held() > largest->held()))
          largest = member;
      }
      if (largest != nullptr) {
        victim = largest;
        most = it->second.held;
      }
    }
    if (victim == nullptr) {
      // The asker's own peer holds the most: its largest connections give
      // way to a smaller one of it (a small call behind its own hoard).
      for (Session* member : asking->second.members) {
        if (member != &asker && !member->closed() && !member->shed() && member->held() > asker.held() &&
            (victim == nullptr || member->held() > victim->held()))
          victim = member;
      }
    }
    if (victim == nullptr) break;
    // Held by its handlers; giving way may close it, never free it here.
    victim->giveWay();
  }
  shared.making_room = false;
  return enough();
}

uint64_t HttpServer::refusedForRoom() const {
  return shared_->refused_for_room.load(std::memory_order_relaxed);
}

HttpServer::HttpServer(asio::io_context& io, const http_exchange::Router& router, std::size_t max_connections)
    : router_(router),
      shared_(std::make_shared<Shared>(io, max_connections)),
      acceptor_(io),
      sweep_timer_(io),
      retry_timer_(io) {}  // share 0, made with the slots

HttpServer::HttpServer(asio::io_context& io, const http_exchange::Router& router,
                       std::shared_ptr<Shared> shared, std::size_t max_connections)
    : router_(router), shared_(std::move(shared)), acceptor_(io), sweep_timer_(io), retry_timer_(io) {
  share_ = shared_->slots.addShare(max_connections);
  shared_->share_names.resize(share_ + 1, "second HTTP listener");
}

void HttpServer::Shared::logSlotEvent(const ConnectionSlots::Event& event) const {
  static ThrottledLog log(std::chrono::seconds(1));
  const std::string listener = event.share < share_names.size() ? share_names[event.share] : "HTTP listener";
  const std::string slots = std::to_string(this->slots.limit(event.share));
  if (event.refused) {
    log.log("Connection from " + net::addressText(event.newcomer) + " refused: all " + slots +
                " slots of the " + listener + " are held by writers",
            __func__, __LINE__);
  } else {
    log.log("Connection from " + net::addressText(event.evicted) + " closed to make room on the " + listener +
                " (" + slots + " slots) for one from " + net::addressText(event.newcomer),
            __func__, __LINE__);
  }
}

std::size_t HttpServer::openConnections() const { return shared_->slots.size(); }

std::size_t HttpServer::heldBytes() const { return shared_->budget.held(); }

HttpServer::~HttpServer() {
  // Sessions still referenced by handlers of a stopped loop hold a reference
  // to this server; closing them here leaves them nothing to do later.
  closed_ = true;
  auto& listeners = shared_->listeners;
  listeners.erase(std::remove(listeners.begin(), listeners.end(), this), listeners.end());
  shutSessions();
}

bool HttpServer::listen(const std::string& address, unsigned short port, std::string* error) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    *error = "bad address " + address;
    return false;
  }
  const tcp::endpoint endpoint(ip, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);  // accept() in a batch never waits
  if (ec) {
    *error = "cannot listen on " + address + " port " + std::to_string(port) + ": " + ec.message();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  return true;
}

namespace {

// The loop keeps what it needs for each socket in a pool that grows to the
// most sockets ever open at once and gives nothing back while it lasts.
// Made one at a time as connections come, those small objects (about 180
// bytes) end up spread among the connections' freed memory and keep it
// resident after a burst: 2,000 connections left about 2.3 MB of heap pages
// held by them. Made all at once, before any connection, they lie together
// (about 360 KB for 2,048), and a burst reuses them instead of making more.
void reserveSocketStates(asio::io_context& io, std::size_t count) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec) break;  // out of descriptors: the connections cannot be more either
    sockets.push_back(std::move(socket));
  }
}  // closed here: their states wait in the pool

}  // namespace

void HttpServer::start() {
  closed_ = false;
  if (read_only_) shared_->share_names[share_] = "read-only HTTP listener";
  auto& listeners = shared_->listeners;
  if (!shared_->socket_states_reserved) {
    shared_->socket_states_reserved = true;
    reserveSocketStates(shared_->io, shared_->slots.limit());
  }
  if (std::find(listeners.begin(), listeners.end(), this) == listeners.end()) listeners.push_back(this);
  accept();
}

void HttpServer::close() {
  closed_ = true;
  auto& listeners = shared_->listeners;
  listeners.erase(std::remove(listeners.begin(), listeners.end(), this), listeners.end());
  boost::system::error_code ec;
  acceptor_.close(ec);
  sweep_timer_.cancel();
  armed_for_ = Clock::time_point::max();
  retry_timer_.cancel();
  shutSessions();
}

void HttpServer::shutSessions() {
  while (!sessions_.empty()) {
    auto session = sessions_.front().lock();
    if (session) {
      session->shut();
    } else {
      sessions_.pop_front();
    }
  }
  // Closed sessions waiting for a turn or for room hold the shared limits
  // alive in turn: let them go.
  auto& paused = shared_->paused;
  paused.erase(std::remove_if(paused.begin(), paused.end(), [](const auto& s) { return s->closed(); }),
               paused.end());
  // Dropped after the peers are walked: the last session of a peer takes
  // the peer's entry with it.
  std::vector<std::shared_ptr<Session>> dropped;
  for (auto it = shared_->turns.begin(); it != shared_->turns.end();) {
    auto& waiting = it->second->second.waiting;
    for (auto& session : waiting) {
      if (session->closed()) dropped.push_back(std::move(session));
    }
    waiting.erase(std::remove(waiting.begin(), waiting.end(), nullptr), waiting.end());
    if (waiting.empty()) {
      it->second->second.listed = false;
      it = shared_->turns.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // Aborted first: the server may be gone by then.
    if (ec == asio::error::operation_aborted || closed_) return;
    if (ec) {
      // Out of descriptors, say: make room by closing a connection (the one
      // that would give way to a non-writer) and try again shortly instead
      // of spinning.
      shared_->slots.evictOne(share_);
      retry_timer_.expires_after(std::chrono::milliseconds(20));
      retry_timer_.async_wait([this](const boost::system::error_code& wait_error) {
        if (!wait_error && !closed_) accept();
      });
      return;
    }
    adopt(std::move(socket));
    // Every connection waiting is taken now, not one per turn of the loop:
    // clients that reconnect quickly must not keep a new one waiting in the
    // system's queue.
    acceptWaiting(kAcceptBatch - 1);
    if (!closed_) accept();
  });
}

void HttpServer::acceptWaiting(std::size_t most) {
  for (std::size_t i = 0; i < most && !closed_ && acceptor_.is_open(); ++i) {
    boost::system::error_code accept_error;
    tcp::socket next(acceptor_.get_executor());
    acceptor_.accept(next, accept_error);
    if (accept_error) break;  // none waiting (the acceptor does not block), or out of descriptors
    adopt(std::move(next));
  }
}

void HttpServer::adopt(tcp::socket socket) { adoptFrom(std::move(socket), nullptr); }

void HttpServer::adopt(tcp::socket socket, const net::Address& peer) { adoptFrom(std::move(socket), &peer); }

void HttpServer::adoptFrom(tcp::socket socket, const net::Address* peer) {
  auto session = std::make_shared<Session>(*this, std::move(socket), peer);
  sessions_.push_back(session);
  session->start(std::prev(sessions_.end()));
}

void HttpServer::checkDeadlines() {
  sweep_timer_.cancel();
  armed_for_ = Clock::time_point::max();
  sweep();
}

void HttpServer::deadlineSet(Clock::time_point deadline) {
  // A deadline after the armed time is found by the sweep that runs then; an
  // earlier one re-arms the timer unless the armed time is at most one sweep
  // interval later (deadlines may end up to that much late). The sweep
  // itself arms the timer once it has looked at every connection.
  if (closed_ || sweeping_ || deadline + kSweepInterval >= armed_for_) return;
  armSweep(deadline);
}

void HttpServer::armSweep(Clock::time_point at) {
  armed_for_ = at;
  sweep_timer_.expires_at(at);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    // Aborted when re-armed or closed: a newer wait, or none, has taken over.
    if (!ec && !closed_) sweep();
  });
}

void HttpServer::sweep() {
  sweeping_ = true;
  armed_for_ = Clock::time_point::max();
  const Clock::time_point now = shared_->clock();
  // Memory freed by closed connections goes back to the system, so that the
  // process returns to its idle size after a burst; at most once per
  // kTrimInterval.
  if (closed_since_trim_ > 0 && now >= next_trim_) {
    closed_since_trim_ = 0;
    next_trim_ = now + kTrimInterval;
    // With the memory locked, only once the burst is over: the memory
    // freed then is what the process would keep.
    process_setup::returnFreedMemory(shared_->slots.size() <= kQuietConnections);
  }
  // Connections closed while paused (at their deadline, say) let go of
  // their memory now.
  auto& paused = shared_->paused;
  paused.erase(std::remove_if(paused.begin(), paused.end(), [](const auto& s) { return s->closed(); }),
               paused.end());
  resume(shared_);
  Clock::time_point next = closed_since_trim_ > 0 ? next_trim_ : Clock::time_point::max();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto session = it->lock();
    ++it;  // checkDeadline may remove the session's own entry
    if (!session) continue;
    session->checkDeadline(now);
    if (!session->closed()) next = std::min(next, session->deadline());
  }
  sweeping_ = false;
  // With nothing to time out the timer stays off and the loop sleeps until a
  // connection comes; otherwise it wakes for the earliest deadline, but not
  // sooner than one interval from now.
  if (next != Clock::time_point::max() && !closed_) armSweep(std::max(next, now + kSweepInterval));
}

}  // namespace fieldbus
