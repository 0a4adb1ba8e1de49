/*
 * Reads standard input on a thread of its own, splits it into lines and hands each one to the
 * io_context through boost::asio::post, so the handlers run on whichever thread runs the loop.
 * start() opens a wake-up pipe and launches run(). run() polls standard input and the pipe's read
 * end together. The destructor can therefore end a thread blocked in poll by writing one byte to
 * the pipe, and then join it.
 */
#include "tools/sim/CommandReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

namespace fieldbus {

namespace ravix_sim {

namespace {

// Longer lines cannot be commands; they are dropped with an error.
constexpr std::size_t kMaxLine = 4096;

}  // namespace

CommandReader::CommandReader(boost::asio::io_context& io, LineHandler on_line, std::function<void()> on_end)
    : io_(io), on_line_(std::move(on_line)), on_end_(std::move(on_end)) {}

CommandReader::~CommandReader() {
  if (thread_.joinable()) {
    const char wake = 1;
    // Only EINTR is retried. The byte makes poll report the pipe readable, and run() then returns
    // without posting on_end.
    while (::write(wake_fds_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void CommandReader::start() {
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  thread_ = std::thread([this] { run(); });
}

void CommandReader::post(std::function<void()> work) { boost::asio::post(io_, std::move(work)); }

void CommandReader::run() {
  std::string line;
  bool too_long = false;
  char chunk[4096];
  auto finishLine = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (too_long) line.clear();
    // The text is captured by copy because line is cleared right after. A line that was too long
    // is posted as empty text with the flag set.
    post([this, text = line, too_long] { on_line_(text, too_long); });
    line.clear();
    too_long = false;
  };
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLNVAL) break;
    if (fds[0].revents == 0) continue;
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (count == 0) break;
    for (ssize_t i = 0; i < count; ++i) {
      if (chunk[i] == '\n') {
        finishLine();
      } else if (line.size() < kMaxLine) {
        line.push_back(chunk[i]);
      } else {
        // Bytes past kMaxLine are discarded, but the line still ends at the next newline.
        too_long = true;
      }
    }
  }
  // A last line with no newline is still delivered before on_end. This point is reached on end of
  // input, a read or poll error, or an invalid descriptor.
  if (!line.empty() || too_long) finishLine();
  post([this] { on_end_(); });
}

}  // namespace ravix_sim

}  // namespace fieldbus
