#include "tools/sim/ControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/sim/ControlServer.h"

namespace fieldbus {

namespace ravix_sim {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(5);
// An answer is a few lines; more than this without "ok"/"error" is not one.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

bool isAnswer(const std::string& line) { return line.rfind("ok ", 0) == 0 || line.rfind("error ", 0) == 0; }

// One connection, read line by line with a deadline.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link() { ::close(fd_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool sendLine(const std::string& line) {
    const std::string bytes = line + "\n";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line, or false at end of stream, on an error or after the
  // deadline.
  bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      if (buffer_.size() > kMaxAnswer) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// Sends one line and prints its answer; false when the answer is an error or
// none came.
bool exchange(Link& link, const std::string& line, bool& lost) {
  if (!link.sendLine(line)) {
    std::cerr << "ravix_controller_sim: the simulator closed the control connection\n";
    lost = true;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (std::string answer; link.readLine(answer, deadline);) {
    std::cout << answer << std::endl;
    if (isAnswer(answer)) return answer.rfind("ok ", 0) == 0;
  }
  // "quit" may close the connection before its answer is read.
  std::cerr << "ravix_controller_sim: no answer to \"" << line << "\" within 5 s\n";
  lost = true;
  return false;
}

}  // namespace

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

int sendCommands(const std::string& address, const std::vector<std::string>& words) {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string error;
  if (!parseControlEndpoint(address, endpoint, error)) {
    std::cerr << "ravix_controller_sim: bad --send: " << error << "\n";
    return 1;
  }
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    // Kept at once: writing the address text (inet_ntop) resets errno.
    const int error = errno;
    std::cerr << "ravix_controller_sim: cannot connect to " << endpointText(endpoint) << ": "
              << std::strerror(error) << " (is a simulator running with --control there?)\n";
    if (fd >= 0) ::close(fd);
    return 1;
  }
  Link link(fd);
  bool all_ok = true;
  bool lost = false;
  if (!words.empty()) {
    std::string line;
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    all_ok = exchange(link, line, lost);
  } else {
    for (std::string line; !lost && std::getline(std::cin, line);) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank lines get no answer
      all_ok = exchange(link, line, lost) && all_ok;
    }
  }
  return all_ok ? 0 : 1;
}

}  // namespace ravix_sim

}  // namespace fieldbus
