#include "enip/EnipServer.h"

#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "net/WriteGate.h"
#include "stats/EnipStats.h"

namespace fieldbus {

namespace enip {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// Datagrams longer than any message served are cut here and then dropped as
// malformed.
constexpr std::size_t kDatagramBytes = 1500;
// I/O datagrams read in one turn of the loop, so that a flood on the I/O port
// cannot hold the strand; and before a connection is timed out, so that its
// packets waiting behind a flood are seen first.
constexpr std::size_t kIoBatch = 64;
constexpr std::size_t kIoDrainLimit = 8192;
// The I/O socket's receive buffer asked for (the kernel may grant less), so
// that a burst of other traffic does not crowd the scanners' packets out.
constexpr int kIoReceiveBuffer = 4 << 20;
// How often explicit writes' holds are checked.
constexpr std::chrono::seconds kHousekeeping{1};

std::string addressText(uint32_t a) { return asio::ip::address_v4(a).to_string(); }

}  // namespace

class Session;

struct Server::Shared : std::enable_shared_from_this<Server::Shared> {
  Shared(asio::io_context& io, ExternIORunTime& image, EnipStats& stats, Identity identity,
         StatusSource status, std::size_t max_sessions)
      : strand(asio::make_strand(io)),
        acceptor(strand),
        retry_timer(strand),
        encap_udp(strand),
        io_udp(strand),
        housekeeping_timer(strand),
        adapter(image, stats, std::move(identity), std::move(status)),
        stats(stats),
        max_sessions(max_sessions == 0 ? 1 : max_sessions) {}

  void accept();
  // Makes room for a new session from `peer` when every slot is taken; false
  // when there is none it may have (every session is a writer's and it is
  // not), which is counted and logged.
  bool makeRoom(uint32_t peer, bool writer);
  bool isWriter(uint32_t peer) const;
  void receiveEncap();
  void receiveIo();
  // Reads and consumes at most `limit` waiting I/O datagrams; answers how many.
  std::size_t drainIo(std::size_t limit);
  void startProducing(uint32_t id);
  void produce(uint32_t id);
  void housekeeping();
  // Lets the kernel drop I/O datagrams from addresses that have no connection
  // open, while any is open; none is dropped while none is.
  void filterIo();

  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  udp::socket encap_udp;
  udp::socket io_udp;
  asio::steady_timer housekeeping_timer;
  Adapter adapter;
  EnipStats& stats;
  const std::size_t max_sessions;
  WriteGate* gate = nullptr;
  Warn warn;           // may be empty
  uint32_t local = 0;  // the bound address, host order
  uint16_t port = 0;   // the encapsulation port
  bool stopped = false;
  uint64_t next_session = 1;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
  std::unordered_map<uint32_t, std::unique_ptr<asio::steady_timer>> producers;
  std::array<uint8_t, kDatagramBytes> encap_buffer{};
  udp::endpoint encap_from;
  std::array<uint8_t, kDatagramBytes> io_buffer{};
  udp::endpoint io_from;
  std::vector<uint8_t> datagram;  // an answer or a T->O packet, reused
};

// One TCP connection: read whole messages, answer each in order, write, repeat.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Shared> shared, tcp::socket socket, uint64_t id)
      : shared_(std::move(shared)), socket_(std::move(socket)), timer_(shared_->strand), id_(id) {}

  void start(uint32_t peer, bool writer) {
    writer_ = writer;
    state_.peer = peer;
    boost::system::error_code ec;
    const tcp::endpoint local = socket_.local_endpoint(ec);
    if (local.address().is_v4()) state_.local = local.address().to_v4().to_uint();
    state_.local_port = shared_->port;
    last_activity_ = std::chrono::steady_clock::now();
    read();
  }
  uint32_t peer() const { return state_.peer; }
  bool writer() const { return writer_; }
  std::chrono::steady_clock::time_point lastActivity() const { return last_activity_; }
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;  // the peer may be gone already; closing is all that is left
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    shared_->sessions.erase(id_);
  }

 private:
  void read() {
    if (closed_) return;
    socket_.async_read_some(asio::buffer(buffer_.data() + have_, buffer_.size() - have_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec || closed_) return close();
    if (have_ == 0 && n > 0) armDeadline();  // the first byte of a message
    have_ += n;
    last_activity_ = std::chrono::steady_clock::now();
    out_.clear();
    bool close_after = false;
    while (have_ >= kHeaderSize && !close_after) {
      EncapHeader header;
      parseHeader(buffer_.data(), have_, &header);
      if (header.length > kMaxEncapData) {
        shared_->stats.sessionMalformed();
        return close();
      }
      const std::size_t whole = kHeaderSize + header.length;
      if (have_ < whole) break;
      const Adapter::Outcome outcome = shared_->adapter.handleTcp(
          header, buffer_.data() + kHeaderSize, header.length, state_, Adapter::Clock::now(), out_);
      close_after = outcome == Adapter::Outcome::kClose;
      std::memmove(buffer_.data(), buffer_.data() + whole, have_ - whole);
      have_ -= whole;
    }
    if (out_.empty()) {
      if (close_after) return close();
      if (have_ == 0) disarmDeadline();
      return read();
    }
    armDeadline();
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this(), close_after](const boost::system::error_code& wec, std::size_t) {
          if (wec || self->closed_ || close_after) return self->close();
          self->last_activity_ = std::chrono::steady_clock::now();
          if (self->have_ == 0) self->disarmDeadline();
          self->read();
        });
  }

  void armDeadline() {
    timer_.expires_after(Server::kMessageDeadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted || self->closed_) return;
      if (self->timer_.expiry() > asio::steady_timer::clock_type::now()) return;
      self->shared_->stats.sessionTimedOut();
      self->close();
    });
  }
  void disarmDeadline() { timer_.expires_at(asio::steady_timer::time_point::max()); }

  std::shared_ptr<Server::Shared> shared_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const uint64_t id_;
  bool writer_ = true;
  std::chrono::steady_clock::time_point last_activity_;
  Adapter::Session state_;
  std::array<uint8_t, kHeaderSize + kMaxEncapData> buffer_{};
  std::size_t have_ = 0;
  std::vector<uint8_t> out_;
  bool closed_ = false;
};

void Server::Shared::accept() {
  acceptor.async_accept(asio::bind_executor(
      strand, [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open() || self->stopped) return;
        if (ec) {
          // A failed accept (descriptors exhausted) would fail again at once.
          self->retry_timer.expires_after(kAcceptRetryPause);
          self->retry_timer.async_wait([self](const boost::system::error_code& wait_ec) {
            if (!wait_ec && self->acceptor.is_open()) self->accept();
          });
          return;
        }
        boost::system::error_code ignored;  // a missing option only costs latency
        socket.set_option(tcp::no_delay(true), ignored);
        const tcp::endpoint from = socket.remote_endpoint(ignored);
        const uint32_t peer = from.address().is_v4() ? from.address().to_v4().to_uint() : 0;
        const bool writer = self->isWriter(peer);
        if (!self->makeRoom(peer, writer)) {
          socket.close(ignored);
          return self->accept();
        }
        const uint64_t id = self->next_session++;
        auto session = std::make_shared<Session>(self, std::move(socket), id);
        self->sessions[id] = session;
        self->stats.sessionAccepted();
        session->start(peer, writer);
        self->accept();
      }));
}

bool Server::Shared::isWriter(uint32_t peer) const {
  if (gate == nullptr || !gate->restricted()) return true;
  const uint8_t v4[4] = {static_cast<uint8_t>(peer >> 24), static_cast<uint8_t>(peer >> 16),
                         static_cast<uint8_t>(peer >> 8), static_cast<uint8_t>(peer)};
  return gate->mayWrite(net::fromIpv4(v4));
}

bool Server::Shared::makeRoom(uint32_t peer, bool writer) {
  if (sessions.size() < max_sessions) return true;
  // The session to close: never a writer's for a non-writer; among those it
  // may be, one of the address holding the most (non-writers before writers),
  // the one idle longest. So a host that opens sessions pushes out its own.
  std::unordered_map<uint32_t, std::size_t> held;
  std::vector<std::shared_ptr<Session>> open;
  for (const auto& entry : sessions) {
    if (auto s = entry.second.lock()) {
      ++held[s->peer()];
      open.push_back(std::move(s));
    }
  }
  std::shared_ptr<Session> chosen;
  for (const auto& s : open) {
    if (s->writer() && !writer) continue;
    if (!chosen) {
      chosen = s;
      continue;
    }
    // Non-writers first, then the most held, then the longest idle.
    if (s->writer() != chosen->writer()) {
      if (!s->writer()) chosen = s;
      continue;
    }
    const std::size_t mine = held[s->peer()];
    const std::size_t theirs = held[chosen->peer()];
    if (mine > theirs || (mine == theirs && s->lastActivity() < chosen->lastActivity())) chosen = s;
  }
  if (!chosen) {
    stats.sessionRefused();
    if (warn)
      warn(Warning::kSession,
           "EtherNet/IP session from " + addressText(peer) +
               " refused: every session slot is held by a writer",
           __func__, __LINE__);
    return false;
  }
  stats.sessionEvicted();
  if (warn)
    warn(Warning::kSession,
         "EtherNet/IP session from " + addressText(chosen->peer()) +
             " closed to make room for a session from " + addressText(peer) + " (" +
             std::to_string(sessions.size()) + " sessions open)",
         __func__, __LINE__);
  chosen->close();
  return true;
}

void Server::Shared::receiveEncap() {
  encap_udp.async_receive_from(
      asio::buffer(encap_buffer), encap_from,
      asio::bind_executor(
          strand, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || self->stopped) return;
            if (!ec) {
              self->datagram.clear();
              const uint32_t from =
                  self->encap_from.address().is_v4() ? self->encap_from.address().to_v4().to_uint() : 0;
              if (self->adapter.handleUdp(self->encap_buffer.data(), n, self->local, self->port,
                                          self->datagram, from, Adapter::Clock::now())) {
                boost::system::error_code ignored;  // an answer that cannot go now is not queued
                self->encap_udp.send_to(asio::buffer(self->datagram), self->encap_from, 0, ignored);
              }
            }
            self->receiveEncap();
          }));
}

void Server::Shared::receiveIo() {
  io_udp.async_wait(
      udp::socket::wait_read,
      asio::bind_executor(strand, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || self->stopped) return;
        self->drainIo(kIoBatch);
        self->receiveIo();
      }));
}

void Server::Shared::filterIo() {
  const std::vector<std::pair<uint32_t, uint32_t>> sources = adapter.ioSources();
  const int fd = io_udp.native_handle();
  if (sources.empty()) {
    // Every datagram reaches the adapter, which counts what it drops.
    int unused = 0;
    setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    return;
  }
  // Only a datagram carrying an open connection's O->T id, from that
  // connection's originator, is queued: a flood of other datagrams costs the
  // kernel only and never fills the socket's buffer ahead of the scanners'.
  // The id is the 32-bit little-endian word after the UDP header, the item
  // count, type and length (loaded big-endian); then the IPv4 source address.
  std::vector<sock_filter> code;
  const std::size_t n = sources.size();
  const std::size_t no_match = 1 + n;
  const std::size_t blocks = no_match + 1;
  const std::size_t accept = blocks + 2 * n;
  const std::size_t reject = accept + 1;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8 + 6));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t here = code.size();
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __builtin_bswap32(sources[i].second),
                            static_cast<uint8_t>(blocks + 2 * i - here - 1), 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  for (std::size_t i = 0; i < n; ++i) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12));
    const std::size_t here = code.size();
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sources[i].first,
                            static_cast<uint8_t>(accept - here - 1),
                            static_cast<uint8_t>(reject - here - 1)));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0x40000));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  // Without the filter (refused by the kernel) the adapter drops those
  // datagrams itself, as it always does.
  setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

std::size_t Server::Shared::drainIo(std::size_t limit) {
  std::size_t read = 0;
  while (read < limit && io_udp.is_open()) {
    boost::system::error_code ec;
    const std::size_t n = io_udp.receive_from(asio::buffer(io_buffer), io_from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    ++read;
    if (ec) continue;  // an ICMP error of an earlier send, reported here
    const uint32_t peer = io_from.address().is_v4() ? io_from.address().to_v4().to_uint() : 0;
    adapter.consumeIo(io_buffer.data(), n, peer, Adapter::Clock::now());
  }
  return read;
}

void Server::Shared::startProducing(uint32_t id) {
  auto timer = std::make_unique<asio::steady_timer>(strand);
  timer->expires_after(adapter.producedInterval(id));
  timer->async_wait([self = shared_from_this(), id](const boost::system::error_code& ec) {
    if (!ec) self->produce(id);
  });
  producers[id] = std::move(timer);
}

void Server::Shared::produce(uint32_t id) {
  if (stopped) return;
  const auto found = producers.find(id);
  if (found == producers.end()) return;
  asio::steady_timer& timer = *found->second;
  asio::steady_timer::clock_type::time_point now = asio::steady_timer::clock_type::now();
  if (adapter.silentPastTimeout(id, now)) {
    // Packets of this connection may be waiting behind others (a flood on
    // the port): they are read before it is given up.
    drainIo(kIoDrainLimit);
    now = asio::steady_timer::clock_type::now();
  }
  const auto interval = adapter.producedInterval(id);
  datagram.clear();
  Adapter::Produced to;
  if (adapter.produce(id, now, datagram, &to) != Adapter::Produce::kSend) {
    producers.erase(id);  // on_close may have removed it already
    return;
  }
  boost::system::error_code ignored;  // a packet that cannot go now is lost, as on a busy network
  io_udp.send_to(asio::buffer(datagram), udp::endpoint(asio::ip::address_v4(to.peer), to.port), 0, ignored);
  // The next packet one interval after this one was due, so that the rhythm
  // does not drift; intervals missed while the loop was held up are skipped.
  auto next = timer.expiry() + interval;
  if (next <= now) next += interval * ((now - next) / interval + 1);
  timer.expires_at(next);
  timer.async_wait([self = shared_from_this(), id](const boost::system::error_code& ec) {
    if (!ec) self->produce(id);
  });
}

void Server::Shared::housekeeping() {
  adapter.expireHolds(Adapter::Clock::now());
  housekeeping_timer.expires_after(kHousekeeping);
  housekeeping_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->stopped) self->housekeeping();
  });
}

Server::Server(asio::io_context& io, ExternIORunTime& image, EnipStats& stats, const std::string& address,
               uint16_t port, uint16_t io_port, Identity identity, StatusSource status,
               std::size_t max_sessions)
    : shared_(
          std::make_shared<Shared>(io, image, stats, std::move(identity), std::move(status), max_sessions)) {
  const asio::ip::address_v4 bind = asio::ip::make_address_v4(address);
  Shared& s = *shared_;
  const tcp::endpoint endpoint(bind, port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  tcp_port_ = s.acceptor.local_endpoint().port();
  s.encap_udp.open(udp::v4());
  s.encap_udp.bind(udp::endpoint(bind, tcp_port_));
  s.encap_udp.non_blocking(true);
  udp_port_ = s.encap_udp.local_endpoint().port();
  s.io_udp.open(udp::v4());
  s.io_udp.bind(udp::endpoint(bind, io_port));
  s.io_udp.non_blocking(true);
  boost::system::error_code ignored;  // a smaller buffer only means less room for bursts
  s.io_udp.set_option(udp::socket::receive_buffer_size(kIoReceiveBuffer), ignored);
  io_port_ = s.io_udp.local_endpoint().port();
  s.local = bind.to_uint();
  s.port = tcp_port_;
}

Server::~Server() { stop(); }

void Server::setWarn(Warn warn) {
  shared_->warn = warn;
  shared_->adapter.warn = std::move(warn);
}

void Server::setWriteGate(WriteGate* gate) {
  shared_->gate = gate;
  if (gate == nullptr) {
    shared_->adapter.may_write = nullptr;
    shared_->adapter.is_writer = nullptr;
    return;
  }
  if (gate->restricted()) {
    shared_->adapter.is_writer = [shared = shared_.get()](uint32_t peer) { return shared->isWriter(peer); };
  } else {
    shared_->adapter.is_writer = nullptr;
  }
  shared_->adapter.may_write = [gate](uint32_t peer, const char* what) {
    const uint8_t v4[4] = {static_cast<uint8_t>(peer >> 24), static_cast<uint8_t>(peer >> 16),
                           static_cast<uint8_t>(peer >> 8), static_cast<uint8_t>(peer)};
    const net::Address address = net::fromIpv4(v4);
    if (gate->mayWrite(address)) return true;
    gate->refused(address, WriteGate::Protocol::kEnip, WriteGate::Reason::kNotAWriter, what);
    return false;
  };
}

void Server::start() {
  asio::post(shared_->strand, [shared = shared_] {
    std::weak_ptr<Shared> weak = shared;
    shared->adapter.on_open = [weak](uint32_t id) {
      if (const auto s = weak.lock()) {
        s->startProducing(id);
        s->filterIo();
      }
    };
    // A connection that ends stops producing at once, not at its next tick.
    shared->adapter.on_close = [weak](uint32_t id) {
      if (const auto s = weak.lock()) {
        s->producers.erase(id);
        s->filterIo();
      }
    };
    shared->accept();
    shared->receiveEncap();
    shared->receiveIo();
    shared->housekeeping();
  });
}

void Server::stop() {
  asio::post(shared_->strand, [shared = shared_] {
    if (shared->stopped) return;
    shared->stopped = true;
    boost::system::error_code ignored;  // closing only fails when closed already
    shared->acceptor.close(ignored);
    shared->retry_timer.cancel();
    shared->housekeeping_timer.cancel();
    shared->encap_udp.close(ignored);
    shared->io_udp.close(ignored);
    for (auto& entry : shared->producers) entry.second->cancel();
    shared->producers.clear();
    std::vector<std::shared_ptr<Session>> open;
    for (auto& entry : shared->sessions) {
      if (auto s = entry.second.lock()) open.push_back(s);
    }
    for (auto& s : open) s->close();
    shared->adapter.on_open = nullptr;
    shared->adapter.on_close = nullptr;
  });
}

uint32_t machineSerial() {
  std::string text;
  std::ifstream file("/etc/machine-id");
  if (!(file && std::getline(file, text)) || text.empty()) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) text = name;
  }
  // FNV-1a: stable across runs and machines alike.
  uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace enip

}  // namespace fieldbus
