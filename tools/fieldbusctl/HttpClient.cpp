#include "tools/fieldbusctl/HttpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/fieldbusctl/HttpResponse.h"

namespace fieldbusctl {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` or the deadline passes; false then.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace

std::string httpPost(const std::string& host, int port, const std::string& path, const std::string& body,
                     std::chrono::milliseconds timeout) {
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) throw TransportError("cannot resolve " + host + ": " + ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string too_late =
      "no answer from " + where + " within " + std::to_string(timeout.count()) + " ms";

  // The first address that accepts the connection.
  std::unique_ptr<Fd> socket;
  std::string connect_error = "no address";
  for (const addrinfo* a = addresses.get(); a != nullptr && !socket; a = a->ai_next) {
    auto fd = std::make_unique<Fd>(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd->get() < 0) {
      connect_error = errorText(errno);
      continue;
    }
    if (::connect(fd->get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        connect_error = errorText(errno);
        continue;
      }
      if (!waitFor(fd->get(), POLLOUT, deadline)) throw TransportError(too_late);
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        connect_error = errorText(error);
        continue;
      }
    }
    socket = std::move(fd);
  }
  if (!socket) throw TransportError("cannot connect to " + where + ": " + connect_error);
  const int one = 1;
  ::setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // a hint only

  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + where +
                              "\r\nUser-Agent: fieldbusctl\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (Clock::now() >= deadline) throw TransportError(too_late);
    const ssize_t n = ::send(socket->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(socket->get(), POLLOUT, deadline)) throw TransportError(too_late);
    } else if (n < 0 && errno != EINTR) {
      throw TransportError("cannot send to " + where + ": " + errorText(errno));
    }
  }

  HttpResponseParser parser;
  std::array<char, 16 * 1024> chunk;
  while (parser.state() == HttpResponseParser::State::kNeedMore) {
    // Checked on every piece, so that a peer trickling bytes cannot stretch
    // the exchange past its deadline.
    if (Clock::now() >= deadline) throw TransportError(too_late);
    const ssize_t n = ::recv(socket->get(), chunk.data(), chunk.size(), 0);
    if (n > 0) {
      parser.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      parser.finish();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(socket->get(), POLLIN, deadline)) throw TransportError(too_late);
    } else if (errno != EINTR) {
      throw TransportError("cannot read from " + where + ": " + errorText(errno));
    }
  }
  if (parser.state() == HttpResponseParser::State::kError) {
    throw TransportError("bad HTTP answer from " + where + ": " + parser.error());
  }
  if (parser.status() != 200) {
    throw TransportError("HTTP status " + std::to_string(parser.status()) + " " + parser.reason() + " from " +
                         where + path);
  }
  return parser.body();
}

}  // namespace fieldbusctl
