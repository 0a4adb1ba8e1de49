// Fuzz target for the Modbus server's connection handling, socket to socket:
// every input gets a fresh register image, a fresh server (on a clock that
// only the input moves) and one io_context that this thread polls, and up to
// three clients, each one end of a local socket pair whose other end the
// server adopts as if it had accepted it (on first use, so that the longest
// idle is evicted when the server's one or two slots are full), with send
// buffers small enough that a few kilobytes fill them.
//
// Input: a setup byte (bit 0 ranges set, bit 1 registers held by "plc",
// bit 2 narrow ranges, bits 3-4 clients, bit 5 a second slot, bit 6 a
// writers' allow-list: client N comes from 10.0.0.N+1 and only 10.0.0.1 may
// write, so that slots go to writers first and non-writers may be refused
// one), then steps of
// one byte each, `op | client << 3 | arg << 5`, some followed by data:
//   0, 7  raw bytes: the next byte + 1 bytes of the input, sent as they are;
//   1     a request: the next byte picks a PDU length, the PDU follows, and
//         the target wraps it in a well-formed MBAP header (unit `arg`);
//   2     the client reads what has arrived;
//   3     the clock moves (arg + 1) × 250 ms;
//   4     the client shuts its sending side; 5 it closes;
//   6     the server stops.
// After each step the loop runs until nothing is ready. At the end the
// clients send what the server did not take yet and read everything.
//
// Checked: every answer is a well-formed frame that answers, in order, the
// client's next whole request (same transaction, unit and function); a
// malformed header ends the connection after the answers to the requests
// before it (issue 22); while no deadline can have passed, nobody was
// evicted and the server runs, every whole request is answered exactly once
// and the counters agree; stopping leaves nothing running on the loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "image/ExternIORunTime.h"
#include "modbus/ModbusServerImpl.h"
#include "net/WriteGate.h"
#include "stats/ModbusStats.h"

namespace fieldbus {

namespace {

// A steady clock that stands still until the input moves it.
struct ManualClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ManualClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() { return current; }
  static inline time_point current{};
};

// Asio asks how long the loop may sleep until the next deadline: not at all,
// so every poll compares the deadlines with the manual clock.
struct ManualWaitTraits {
  static ManualClock::duration to_wait_duration(const ManualClock::duration&) {
    return ManualClock::duration::zero();
  }
  static ManualClock::duration to_wait_duration(const ManualClock::time_point&) {
    return ManualClock::duration::zero();
  }
};

using FuzzServer = modbus::BasicServer<ManualClock, ManualWaitTraits>;

uint16_t word(const std::string& s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

// One client and what it sent and got, followed by a splitter of its own
// (written apart from the codec it checks).
struct Client {
  struct Request {
    uint16_t transaction;
    uint8_t unit;
    uint8_t function;
  };

  int fd = -1;
  bool adopted = false;
  bool shut = false;    // its sending side shut
  bool closed = false;  // its end closed
  bool ended = false;   // it read the server's end
  std::string unsent;   // what the socket did not take yet
  std::string sent;     // sent, not yet split into requests
  bool malformed = false;
  std::deque<Request> unanswered;  // whole requests in order
  std::size_t requests = 0;
  std::size_t answers = 0;
  uint16_t next_transaction = 0;  // of the requests step 1 makes
  std::string received;           // not yet split into answers

  void split() {
    while (!malformed && sent.size() >= modbus::kMbapHeaderSize) {
      const uint16_t length = word(sent, 4);
      if (word(sent, 2) != 0 || length < 2 || length > modbus::kMaxLengthField) {
        malformed = true;
        return;
      }
      if (sent.size() < 6u + length) return;
      unanswered.push_back({word(sent, 0), static_cast<uint8_t>(sent[6]), static_cast<uint8_t>(sent[7])});
      ++requests;
      sent.erase(0, 6u + length);
    }
  }

  void send(const std::string& bytes) {
    if (closed || shut) return;
    unsent += bytes;
    flush();
  }
  void flush() {
    if (closed || shut || unsent.empty()) return;
    const ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;  // full (taken later) or the server's end gone
    sent.append(unsent, 0, static_cast<std::size_t>(n));
    unsent.erase(0, static_cast<std::size_t>(n));
    split();
  }

  // Reads what has arrived; true when anything did.
  bool read() {
    if (closed || ended) return false;
    bool any = false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;  // a reset ends it too
        break;
      }
      any = true;
      if (n == 0) {
        ended = true;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
    checkAnswers();
    return any;
  }

  void checkAnswers() {
    while (received.size() >= modbus::kMbapHeaderSize) {
      const uint16_t length = word(received, 4);
      if (word(received, 2) != 0 || length < 3 || length > modbus::kMaxLengthField) std::abort();
      if (received.size() < 6u + length) break;
      if (unanswered.empty()) std::abort();  // an answer nobody asked for
      const Request request = unanswered.front();
      unanswered.pop_front();
      if (word(received, 0) != request.transaction) std::abort();
      if (static_cast<uint8_t>(received[6]) != request.unit) std::abort();
      const uint8_t function = static_cast<uint8_t>(received[7]);
      if ((function & 0x7f) != (request.function & 0x7f)) std::abort();
      if ((function & 0x80) != 0 && length != 3) std::abort();  // function | 0x80, one code
      ++answers;
      received.erase(0, 6u + length);
    }
  }

  void shutSending() {
    if (closed || shut) return;
    shut = true;
    ::shutdown(fd, SHUT_WR);
  }
  void close() {
    if (closed) return;
    closed = true;
    ::close(fd);
  }
};

// Runs every handler that is ready, and the ones they make ready.
void settle(boost::asio::io_context& io) {
  for (int round = 0; round < 100000; ++round) {
    io.restart();
    if (io.poll() == 0) return;
  }
  std::abort();  // the loop never comes to rest
}

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  std::size_t at = 1;
  auto take = [&]() -> int { return at < size ? data[at++] : -1; };

  ManualClock::current = ManualClock::time_point(std::chrono::hours(1));
  ExternIORunTime image;
  if (setup & 1) {
    RegisterRanges ranges{0, 127, 0, 47, 0, 47};
    if (setup & 4) ranges = {10, 20, 5, 6, 40, 47};
    image.setRobotConfig(ranges);
  }
  if (setup & 2) {
    image.occupyInput("plc", ExternIORunTime::Boolean, 12);
    image.occupyInput("plc", ExternIORunTime::Integer, 5);
    image.occupyInput("plc", ExternIORunTime::Double, 41);
  }
  ModbusStats stats;
  const std::size_t client_count = 1 + (setup >> 3 & 3) % 3;
  const std::size_t slots = 1 + (setup >> 5 & 1);

  bool stopped = false;
  ManualClock::duration advanced{};
  std::vector<Client> clients(client_count);
  {
    boost::asio::io_context io;
    auto server = std::make_unique<FuzzServer>(
        io, image, stats, "127.0.0.1", 0,
        [] {
          return modbus::LinkStatus{true, 1, 2, 3};
        },
        slots);
    const bool gated = (setup & 0x40) != 0;
    net::AddressList writers;
    net::Network writer;
    if (!net::parseNetwork("10.0.0.1", &writer).empty()) std::abort();
    writers.add(writer);
    WriteGate gate(writers);
    if (gated) server->setWriteGate(&gate);

    auto client = [&](std::size_t index) -> Client& {
      Client& c = clients[index % client_count];
      if (!c.adopted) {
        c.adopted = true;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        // Small buffers, so that an input of a few kilobytes can fill them:
        // answers the client does not take, requests the server does not read.
        for (int end : ends) {
          const int bytes = 4096;
          ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        }
        c.fd = ends[0];
        FuzzServer::Stream stream(io, boost::asio::generic::stream_protocol(AF_UNIX, 0), ends[1]);
        if (gated) {
          const uint8_t v4[4] = {10, 0, 0, static_cast<uint8_t>(index % client_count + 1)};
          server->adopt(std::move(stream), net::fromIpv4(v4));
        } else {
          server->adopt(std::move(stream));
        }
      }
      return c;
    };

    while (at < size) {
      const uint8_t step = data[at++];
      Client& c = client(step >> 3 & 3);
      const int arg = step >> 5;
      switch (step & 7) {
        case 0:
        case 7: {
          const int n = take();
          if (n < 0) break;
          const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n) + 1, size - at);
          c.send(std::string(reinterpret_cast<const char*>(data + at), count));
          at += count;
          break;
        }
        case 1: {
          const int n = take();
          if (n < 0) break;
          const std::size_t pdu =
              std::min<std::size_t>(static_cast<std::size_t>(n) % modbus::kMaxPduSize + 1, size - at);
          if (pdu == 0) break;
          const uint16_t transaction = c.next_transaction++;
          std::string frame = {static_cast<char>(transaction >> 8),
                               static_cast<char>(transaction & 0xff),
                               0,
                               0,
                               0,
                               static_cast<char>(pdu + 1),
                               static_cast<char>(arg)};
          frame.append(reinterpret_cast<const char*>(data + at), pdu);
          at += pdu;
          c.send(frame);
          break;
        }
        case 2:
          c.read();
          break;
        case 3:
          ManualClock::current += std::chrono::milliseconds(250) * (arg + 1);
          advanced += std::chrono::milliseconds(250) * (arg + 1);
          break;
        case 4:
          c.shutSending();
          break;
        case 5:
          c.close();
          break;
        case 6:
          stopped = true;
          server->stop();
          break;
      }
      settle(io);
      for (Client& each : clients) each.flush();
      settle(io);
    }

    // The clients take everything, sending what is left meanwhile.
    for (int round = 0; round < 10000; ++round) {
      bool progress = false;
      for (Client& each : clients) {
        const std::size_t before = each.unsent.size();
        each.flush();
        progress |= each.unsent.size() != before;
        progress |= each.read();
      }
      settle(io);
      if (!progress) break;
      if (round == 9999) std::abort();
    }

    const ModbusStats::Snapshot s = stats.snapshot();
    std::size_t adopted = 0;
    std::size_t answers = 0;
    for (const Client& each : clients) {
      adopted += each.adopted;
      answers += each.answers;
    }
    // Without an allow-list every connection is accepted; with one, a
    // non-writer may find the slots held by the writer and be refused.
    if (s.connections_accepted > adopted || (!stopped && !gated && s.connections_accepted != adopted)) {
      std::abort();
    }
    if (answers > s.requests) std::abort();
    const bool exact = !stopped && s.connections_evicted == 0 && s.connections_accepted == adopted &&
                       advanced < FuzzServer::kRequestDeadline;
    if (exact) {
      if (s.connections_timed_out != 0) std::abort();
      bool any_closed = false;
      for (const Client& each : clients) {
        any_closed |= each.closed;
        if (!each.adopted || each.closed) continue;
        if (!each.received.empty()) std::abort();  // part of an answer, then nothing
        // Every whole request answered, before the malformed frame too.
        if (!each.unanswered.empty()) std::abort();
        // A malformed frame, or the client's own end, ends the connection.
        if (each.malformed || each.shut) {
          if (!each.ended) std::abort();
        } else if (each.ended) {
          std::abort();  // closed without a cause
        }
      }
      // A request applied whose answer was lost, when every client read to the end.
      if (!any_closed && answers != s.requests) std::abort();
    }

    // Stopping closes every connection and leaves nothing on the loop.
    server->stop();
    server.reset();
    for (Client& each : clients) each.close();
    io.restart();
    io.run();
  }
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
